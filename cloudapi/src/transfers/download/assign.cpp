/*
 * Chooses the next byte range a download thread should fetch. Under the assignment lock it notes
 * the other busy threads, gathers a group of pending reads that lie close together, and then takes
 * one of three ways: the group goes to a busy thread whose range holds its start, or to the
 * calling thread, or the calling thread reads ahead from just past the last range given out. The
 * requests' downloaderid and the Downloader's last_assignment carry each choice over to later
 * calls. A default FetchOrder, Idle with length 0, means there is nothing to fetch now.
 */
#include "transfers/download/assign.hpp"

#include <algorithm>
#include <cmath>

#include "transfers/download/downloader.hpp"
#include "kit/logging/logging.hpp"
#include "kit/saturating.hpp"
#include "transfers/download/log_target.hpp"

namespace cloudapi::transfers::download {

using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::saturating_add;

namespace {


bool is_busy(ThreadState state) {
    return state == ThreadState::RequestingData || state == ThreadState::Readahead;
}

// Positions are copied once under the threads lock, so that the sort and the later comparisons
// work on fixed values while the thread goes on changing its atomics.
struct BusyThread {
    DownloadThreadPtr thread;
    std::uint64_t start;
    std::uint64_t end;
};

}  // namespace

std::uint64_t get_read_length(const DownloadThread& thread) {
    const double ratio = thread.downloader->ratio.get();
    const double scaled = std::ceil(static_cast<double>(thread.base_read_length) * ratio);
    std::uint64_t length = 0;
    // NaN and out-of-range values are settled before the cast, because converting them to an
    // integer is undefined.
    if (std::isnan(scaled) || scaled <= 0.0) {
        length = 0;
    } else if (scaled >= 18446744073709551615.0) {
        length = UINT64_MAX;
    } else {
        length = static_cast<std::uint64_t>(scaled);
    }
    // A base of 1000 with ratio 0.25 gives 250, which a minimum of 400 raises to 400; the maximum
    // is applied last and therefore wins.
    length = std::max(length, thread.min_read_length);
    length = std::min(length, thread.max_read_length);
    TV_TRACE(kLogTarget, "get_read_length readlen={} ratio={}", length, ratio);
    return length;
}

Result<FetchOrder> assign_downloader(DownloadThread& thread) {
    Downloader& downloader = *thread.downloader;
    // Held for the whole choice, so that each one sees the request owners and last_assignment left
    // by the one before. The other locks are taken one at a time inside it.
    std::lock_guard assignment(downloader.assignment_mutex);

    std::vector<BusyThread> busy;
    {
        std::lock_guard lock(downloader.threads_mutex);
        if (!downloader.threads.contains(thread.thread_id)) {
            return fail(ErrorKind::NotFound, "assign_downloader error, thread " +
                                                 std::to_string(thread.thread_id) + " not found");
        }
        for (const auto& [id, other] : downloader.threads) {
            if (id == thread.thread_id || !is_busy(other->state.load())) continue;
            busy.push_back({other, other->start_position.load(), other->end_position.load()});
        }
    }
    // The read-ahead step below takes the entry after a busy range to be the next one up in the
    // file, which holds only in this order.
    std::stable_sort(busy.begin(), busy.end(),
                     [](const BusyThread& a, const BusyThread& b) { return a.start < b.start; });

    std::vector<ReadRequestPtr> group;
    {
        std::lock_guard lock(downloader.requests_mutex);
        for (const auto& request : downloader.requests) {
            const auto owner = request->downloaderid.get();
            // Requests already marked with this thread's own id stay eligible, so reads still
            // pending from an earlier order are picked again.
            if (owner && *owner != thread.thread_id) continue;
            // The list is sorted by start, so a request is compared only with the last one
            // accepted. After a request ending at byte 99999, the next may start at 362143 at the
            // latest.
            if (!group.empty() &&
                saturating_add(group.back()->last(), kRequestGroupGap) < request->start) {
                continue;
            }
            group.push_back(request);
        }
    }

    const std::uint64_t size = downloader.download_size;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ThreadState kind = ThreadState::Readahead;
    bool covered = true;
    if (!group.empty()) {
        start = group.front()->start;
        std::uint64_t group_end = group.front()->last();
        for (const auto& request : group) {
            start = std::min(start, request->start);
            group_end = std::max(group_end, request->last());
        }
        covered = false;
        for (const auto& other : busy) {
            if (start < other.start) continue;
            if (other.end >= start) {
                // A read-ahead that now serves waiting reads counts as RequestingData. The calling
                // thread has no reads left to fetch and goes on to the read-ahead branch.
                other.thread->state.store(ThreadState::RequestingData);
                for (const auto& request : group) request->downloaderid.set(other.thread->thread_id);
                covered = true;
                break;
            }
        }
        if (!covered) {
            std::vector<std::uint64_t> ids;
            for (const auto& request : group) {
                request->downloaderid.set(thread.thread_id);
                if (std::find(ids.begin(), ids.end(), request->sessionid) == ids.end()) {
                    ids.push_back(request->sessionid);
                }
            }
            thread.session_ids.set(std::move(ids));
            // The range covers the whole group even when the read length is shorter: a group of
            // bytes 0 to 999 with a read length of 400 ends at max(999, 399) = 999.
            end = std::max(group_end, saturating_add(start, get_read_length(thread)) - 1);
            kind = ThreadState::RequestingData;
        }
    }
    if (covered) {
        {
            std::lock_guard lock(downloader.buffer_mutex);
            // Reading ahead would add to a buffer already past its threshold. Ranges for pending
            // reads skip this check, since a reader waits for them.
            if (downloader.buffer.used_bytes > downloader.buffer.evict_threshold) return FetchOrder{};
        }
        // Read-ahead follows the reads: before any range was given out
        // there is nothing to read ahead of.
        if (!downloader.last_assignment) return FetchOrder{};
        const auto [last_end, last_thread] = *downloader.last_assignment;
        // Adding 1 to this end would wrap to 0 and restart at the beginning of the file.
        if (last_end == UINT64_MAX) return FetchOrder{};
        start = last_end + 1;
        // Carrying on from another thread's range serves the same sessions, so their ids are taken
        // over; if that thread has left the table, the present ids stay.
        if (last_thread != thread.thread_id) {
            std::lock_guard lock(downloader.threads_mutex);
            if (const auto it = downloader.threads.find(last_thread); it != downloader.threads.end()) {
                thread.session_ids.set(it->second->session_ids.get());
            }
        }
        const std::uint64_t length = get_read_length(thread);
        end = saturating_add(start, length) - 1;
        for (std::size_t i = 0; i < busy.size(); ++i) {
            // Moves past a busy range that holds the start and stops short of the next one. With
            // busy ranges 100-199 and 250-349, start 100 and length 100, the start becomes 200 and
            // the end 299, cut to 249.
            if (busy[i].start <= start && start <= busy[i].end) {
                start = saturating_add(busy[i].end, 1);
                end = saturating_add(busy[i].end, length);
                if (i + 1 < busy.size() && end >= busy[i + 1].start) {
                    end = busy[i + 1].start == 0 ? 0 : busy[i + 1].start - 1;
                }
                break;
            }
        }
        kind = ThreadState::Readahead;
    }
    // The end falls below the start when the next busy range begins right at the new start. An
    // empty file also returns here, so size - 1 cannot wrap below.
    if (start >= size || end < start) return FetchOrder{};
    end = std::min(end, size - 1);
    downloader.last_assignment = std::make_pair(end, thread.thread_id);
    // Counted under the lock: a read-ahead given out after this range sees it.
    if (kind == ThreadState::RequestingData) downloader.opening_requests.fetch_add(1);
    return FetchOrder{start, end - start + 1, kind};
}

}  // namespace cloudapi::transfers::download
