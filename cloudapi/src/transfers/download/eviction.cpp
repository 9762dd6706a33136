/*
 * Frees buffered blocks of one downloader once its buffer has grown past the eviction threshold.
 * Blocks left by inactive sessions go first, then blocks read to their end, oldest first, then
 * whatever stands at the front of the list. A block that a pending request overlaps is kept in all
 * three passes, so the buffer may stay above its limit. buffer_mutex is held throughout, with the
 * sessions and requests locks taken briefly inside it, one after the other.
 */
#include "transfers/download/eviction.hpp"

#include <algorithm>

#include "transfers/download/downloader.hpp"
#include "kit/buffer_pool.hpp"

namespace cloudapi::transfers::download {

using kit::Clock;
using kit::clock;
using kit::piece_buffers;

// Both ends count as inside: for a block with start 100 and end 199, a request starting at 199
// overlaps and one starting at 200 does not.
bool block_has_pending_request(const std::vector<ReadRequestPtr>& requests,
                               const BufferBlock& block) {
    return std::any_of(requests.begin(), requests.end(), [&](const ReadRequestPtr& request) {
        return block.end >= request->start && request->last() >= block.start;
    });
}

namespace {

// Ids of the inactive sessions, removed from the list (only when it holds
// two or more sessions).
std::vector<std::uint64_t> take_inactive_sessions(Downloader& downloader, Clock::SystemTime now) {
    std::vector<std::uint64_t> out;
    std::lock_guard lock(downloader.sessions_mutex);
    auto& sessions = downloader.sessions;
    // A lone session is kept however long it has been idle.
    if (sessions.size() < 2) return out;
    for (const auto& session : sessions) {
        if (is_session_inactive(session, now)) out.push_back(session.sessionid);
    }
    std::erase_if(sessions, [&](const DownloadSession& session) {
        return std::find(out.begin(), out.end(), session.sessionid) != out.end();
    });
    return out;
}

}  // namespace

void evict_idle_blocks(Downloader& downloader) {
    const auto now = clock().system_now();
    bool dropped = false;
    {
        std::lock_guard buffer_lock(downloader.buffer_mutex);
        FileBuffer& buffer = downloader.buffer;
        if (buffer.used_bytes <= buffer.evict_threshold) return;
        const auto inactive = take_inactive_sessions(downloader, now);
        std::vector<ReadRequestPtr> requests;
        {
            std::lock_guard lock(downloader.requests_mutex);
            // Copied so that requests_mutex is not held during the passes, which all judge by this
            // same list.
            requests = downloader.requests;
        }
        auto& blocks = buffer.blocks;
        const auto drop_at = [&](std::size_t index) {
            buffer.used_bytes -= blocks[index].length();
            piece_buffers().give(std::move(blocks[index].data));
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
            dropped = true;
        };

        for (const std::uint64_t id : inactive) {
            // Lowest start among this session's blocks that a request waits on; its blocks met
            // later at or beyond that start are kept too. With blocks at 0, 100 and 200 and a
            // request on 100, only the one at 0 goes.
            std::optional<std::uint64_t> protected_start;
            for (std::size_t i = 0; i < blocks.size();) {
                const BufferBlock& block = blocks[i];
                if (block.holders.size() != 1 || block.holders.front() != id) {
                    ++i;
                } else if (block_has_pending_request(requests, block)) {
                    protected_start = std::min(protected_start.value_or(block.start), block.start);
                    ++i;
                } else if (!protected_start || block.start < *protected_start) {
                    // The index stays put, as the erase moves the next block into this place.
                    drop_at(i);
                } else {
                    ++i;
                }
            }
        }

        bool first_pass = true;
        // The first round runs even when the buffer is within max_bytes, so one fully read block
        // goes if there is a candidate; further rounds run while the limit is exceeded.
        while (first_pass || buffer.used_bytes > buffer.max_bytes) {
            first_pass = false;
            std::optional<std::size_t> oldest;
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                const BufferBlock& block = blocks[i];
                if (!block.read_to_end_time || block_has_pending_request(requests, block)) continue;
                if (!oldest || *block.read_to_end_time < *blocks[*oldest].read_to_end_time) oldest = i;
            }
            if (!oldest) break;
            drop_at(*oldest);
        }

        // Last resort: drops blocks regardless of who holds them or whether they were read, and
        // stops as soon as the limit is met.
        for (std::size_t i = 0; i < blocks.size() && buffer.used_bytes > buffer.max_bytes;) {
            if (block_has_pending_request(requests, blocks[i])) {
                ++i;
            } else {
                drop_at(i);
            }
        }
    }
    // Sent after buffer_mutex is released, so a woken thread does not find it still held by this
    // call.
    if (dropped) downloader.notify_work();
}

}  // namespace cloudapi::transfers::download
