// Read sessions of a Downloader: one sequential read stream of the file.
// A read joins the first session it continues (starting at or after the
// session's start and at most SESSION_GAP past its end), else opens a new
// one. Blocks remember the sessions they were fetched for, so that an idle
// session's blocks can go first when the buffers are full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/clock.hpp"

namespace cloudapi::transfers::download {

using kit::Clock;

struct DownloadSession {
    std::uint64_t sessionid = 0;
    // Lowest offset read in the session.
    std::uint64_t startpos = 0;
    // Highest byte read, inclusive.
    std::uint64_t endpos = 0;
    Clock::SystemTime lastreadtime;
    // A read of the session waits for downloaded data.
    bool waiting = false;
};

// The id of the session that the read [offset, end] joins (its range grown
// and its time renewed), or of a new session (id next_session_id + 1,
// waiting) appended to the list.
std::uint64_t join_or_open_session(std::vector<DownloadSession>& sessions,
                                   std::uint64_t& next_session_id, std::uint64_t offset,
                                   std::uint64_t end, std::uint64_t gap, Clock::SystemTime now);

// Sets `waiting` of the first session with that id; nothing when none.
void set_session_waiting(std::vector<DownloadSession>& sessions, std::uint64_t sessionid,
                         bool waiting);

// Not waiting and idle for INACTIVE_SESSION_TIMEOUT_MS or longer.
bool is_session_inactive(const DownloadSession& session, Clock::SystemTime now);

// One line per session: "sessionid:<id>, startpos:<s>, endpos:<e>,
// lastreadtime <HH:MM:SS.mmm local time>\n".
std::string fmt_download_sessions(const std::vector<DownloadSession>& sessions);

}  // namespace cloudapi::transfers::download
