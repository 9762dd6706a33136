/*
 * Groups the reads of a file into sequential sessions and tells which of them have gone idle. Each
 * read extends a session or opens one, which renews its time; the waiting flag, switched
 * separately, keeps a session active however old its last read is. The functions take no lock, so
 * the caller must guard the list and the id counter.
 */
#include "transfers/download/download_session.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "transfers/download/tunables.hpp"

namespace cloudapi::transfers::download {

using kit::Clock;

std::uint64_t join_or_open_session(std::vector<DownloadSession>& sessions,
                                   std::uint64_t& next_session_id, std::uint64_t offset,
                                   std::uint64_t end, std::uint64_t gap, Clock::SystemTime now) {
    for (auto& session : sessions) {
        // The first match in list order wins. With a session at 0-999 and a gap of 100, a read at
        // 1099 joins it and one at 1100 does not.
        if (session.startpos <= offset && session.endpos + gap >= offset) {
            session.startpos = std::min(session.startpos, offset);
            // Rereading an earlier part must not pull the end back.
            session.endpos = std::max(session.endpos, end);
            session.lastreadtime = now;
            return session.sessionid;
        }
    }
    // Incremented before use, so a counter starting at 0 gives 1 as the first id.
    const std::uint64_t id = ++next_session_id;
    sessions.push_back(DownloadSession{id, offset, end, now, true});
    return id;
}

void set_session_waiting(std::vector<DownloadSession>& sessions, std::uint64_t sessionid,
                         bool waiting) {
    for (auto& session : sessions) {
        if (session.sessionid == sessionid) {
            session.waiting = waiting;
            return;
        }
    }
}

bool is_session_inactive(const DownloadSession& session, Clock::SystemTime now) {
    if (session.waiting) return false;
    // When the clock was set back, the age counts as 0. The unsigned cast below would turn a
    // negative age into a huge one and make the session look idle.
    if (now < session.lastreadtime) return 0 >= inactive_session_timeout_ms();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.lastreadtime);
    return static_cast<unsigned __int128>(age.count()) >= inactive_session_timeout_ms();
}

std::string fmt_download_sessions(const std::vector<DownloadSession>& sessions) {
    std::string out;
    for (const auto& session : sessions) {
        const auto since_epoch = session.lastreadtime.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        // Only the part below a full second remains: 12.345 s gives 345.
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
        const std::time_t when = static_cast<std::time_t>(seconds.count());
        std::tm local{};
        localtime_r(&when, &local);
        out += fmt::format("sessionid:{}, startpos:{}, endpos:{}, lastreadtime {:02}:{:02}:{:02}.{:03}\n",
                           session.sessionid, session.startpos, session.endpos, local.tm_hour,
                           local.tm_min, local.tm_sec, millis);
    }
    return out;
}

}  // namespace cloudapi::transfers::download
