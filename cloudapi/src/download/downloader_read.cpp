/*
 * Serves one read of a download: the front of the range that the blocks already hold is copied,
 * and the rest is queued as one ReadRequest for the download threads and awaited.
 * start_download_threads launches those threads once, and downloader_read only wraps
 * downloader_read_into, which also keeps the session, the read meter and the last error up to
 * date. Blocks, requests, sessions and threads have a mutex each; none is held across a co_await,
 * and where two are needed the buffer mutex is taken before the requests mutex.
 */
#include "download/downloader_read.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "download/eviction.hpp"
#include "download/tunables.hpp"
#include "download/worker.hpp"
#include "logging.hpp"
#include "util/runtime.hpp"
#include "util/on_strand.hpp"

namespace cloudapi {

namespace {

constexpr const char* kLogTarget = "cloudapi::downloader";

using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// The longest read of one thread: its equal share of the buffer pool, capped by
// max_read_length_bytes(). A pool of 64 MB and 4 threads give 16 MiB each, if the cap is not
// lower. A pool size that overflows counts as the largest value, and zero threads get the whole
// pool instead of a division by zero.
std::uint64_t thread_read_length(const CloudAPIDownloaderConfig& config) {
    std::uint64_t pool = 0;
    if (__builtin_mul_overflow(config.max_buffer_pool_size_mb, std::uint64_t{1048576}, &pool)) {
        pool = UINT64_MAX;
    }
    const std::uint64_t per_thread =
        config.max_download_threads == 0 ? pool : pool / config.max_download_threads;
    return std::min(per_thread, max_read_length_bytes());
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
    return out;
}

// One wait for the reply: the bytes, or the attempt's error.
Task<Result<Bytes>> wait_reply(ReadRequest& request) {
    const auto limit = std::chrono::seconds(read_file_timeout_secs());
    // The first of the two to finish cancels the other; index 1 means that the sleep won.
    auto raced = co_await on_strand(request.receiver.receive() || clock().sleep(limit));
    if (raced.index() == 1) {
        co_return fail(ErrorKind::TimedOut, "readdataevet " + std::to_string(request.start) + "-" +
                                                std::to_string(request.last()) + " wait timeout");
    }
    auto value = std::move(std::get<0>(raced));
    if (!value) co_return fail(ErrorKind::GeneralFailure, "error receiving from channel");
    // The received value is itself a Result, so a failure reported by the sender reaches the
    // caller just as a timeout does.
    co_return std::move(*value);
}

CoreError zero_bytes_error(const std::optional<DownloadError>& last) {
    if (!last) return CoreError(ErrorKind::InvalidData, "read data returned 0 bytes, no error info");
    return CoreError(ErrorKind::InvalidData,
                     "read data returned 0 bytes, last error " + download_error_form(*last));
}

// Appends the rest of the read [position, position + rest) to `out` from
// the blocks when they hold it now; otherwise the request is queued (both
// under the buffer lock, so that no chunk is stored in between).
bool take_or_queue(Downloader& downloader, const ReadRequestPtr& request, Bytes& out) {
    {
        std::lock_guard buffer_lock(downloader.buffer_mutex);
        if (append_from_buffers(downloader.buffer.blocks, downloader.buffer.file_size,
                                request->start, request->size, clock().system_now(), out)) {
            return true;
        }
        std::lock_guard lock(downloader.requests_mutex);
        auto& requests = downloader.requests;
        // Keeps the queue sorted by start, with a new request behind those of the same start: 100
        // added to 0, 100, 200 goes between the second 100's predecessor and 200.
        const auto at = std::upper_bound(requests.begin(), requests.end(), request->start,
                                         [](std::uint64_t start, const ReadRequestPtr& r) {
                                             return start < r->start;
                                         });
        requests.insert(at, request);
    }
    // Called after both locks are released, so a thread woken by it does not run straight into
    // them.
    downloader.notify_work();
    return false;
}

void set_waiting(Downloader& downloader, std::uint64_t sessionid, bool waiting) {
    std::lock_guard lock(downloader.sessions_mutex);
    set_session_waiting(downloader.sessions, sessionid, waiting);
}

}  // namespace

void start_download_threads(const DownloaderPtr& downloader) {
    std::vector<DownloadThreadPtr> started;
    {
        std::lock_guard lock(downloader->threads_mutex);
        // Each read calls this function, and the flag under the mutex lets just one of them create
        // the threads; a stopped downloader gets none.
        if (downloader->threads_started || downloader->stopped.get()) return;
        const std::uint64_t min_length = saturating_mul(downloader->config.min_read_length_kb, 1024);
        const std::uint64_t max_length = thread_read_length(downloader->config);
        for (std::uint8_t i = 0; i < downloader->thread_count; ++i) {
            const std::uint8_t id = downloader->next_thread_id++;
            auto thread = std::make_shared<DownloadThread>(downloader, id, min_length, max_length);
            downloader->threads.insert_or_assign(id, thread);
            started.push_back(std::move(thread));
        }
        downloader->threads_started = true;
    }
    // The coroutines are spawned once threads_mutex is free. Nothing awaits them, and each
    // receives its own pointer to its thread besides the one in the map.
    for (auto& thread : started) {
        boost::asio::co_spawn(main_runtime().executor(), run_download_thread(std::move(thread)),
                              boost::asio::detached);
    }
}

Task<Result<Bytes>> downloader_read(const DownloaderPtr& downloader, std::uint64_t offset,
                                    std::uint64_t len) {
    Bytes out;
    // Reserves at most 1 MiB, so that a huge length does not claim its memory before any data has
    // arrived.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)));
    auto appended = co_await downloader_read_into(downloader, offset, len, out);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    co_return out;
}

// Appends to `out` behind what it already holds and returns the number of bytes added, which is
// less than `len` when the range runs past the end of the file. After an error `out` may still
// have the prefix copied from the blocks.
Task<Result<std::uint64_t>> downloader_read_into(const DownloaderPtr& downloader,
                                                 std::uint64_t offset, std::uint64_t len,
                                                 Bytes& out) {
    if (len == 0) co_return 0;
    start_download_threads(downloader);
    const std::string path = downloader->entry.get_path();
    // Without a thread nobody could answer a queued request, so the read fails at once instead of
    // sitting through both timeouts.
    if (downloader->count_download_threads() == 0) {
        co_return fail(ErrorKind::InvalidData, "read file " + path + " error, file corrupted");
    }
    const auto now = clock().system_now();
    // The last byte, inclusive: offset 100 and length 50 give 149. The early return for length 0
    // keeps this from going one below the offset.
    const std::uint64_t end = offset + len - 1;
    std::uint64_t sessionid = 0;
    {
        std::lock_guard lock(downloader->sessions_mutex);
        sessionid = join_or_open_session(downloader->sessions, downloader->next_session_id, offset,
                                         end, session_gap_bytes(), now);
    }
    downloader->last_access_time.set(now);

    const std::size_t before = out.size();
    std::uint64_t prefix = 0;
    {
        std::lock_guard lock(downloader->buffer_mutex);
        prefix = copy_held_prefix(downloader->buffer.blocks, offset, len, now, out);
    }
    co_await throttler_consume(downloader->read_meter, prefix);
    const auto waited_since = clock().now();
    const std::uint64_t size = downloader->download_size;

    // Something is missing and lies inside the file. With offset 100, length 50, a prefix of 20
    // and a size of 140, the request starts at 120 and asks for min(20, 30) = 20 bytes.
    if (prefix < len && offset + prefix < size) {
        evict_idle_blocks(*downloader);
        const std::uint64_t start = offset + prefix;
        const std::uint64_t rest = std::min(size - start, len - prefix);
        auto request = std::make_shared<ReadRequest>(start, rest, sessionid);
        const bool taken = take_or_queue(*downloader, request, out);
        std::optional<Bytes> got;
        if (!taken) set_waiting(*downloader, sessionid, true);
        // Up to two waits on the same request; it is not queued again for the second. The loop is
        // skipped when the blocks filled up in the meantime and take_or_queue already appended the
        // rest.
        for (int attempt = 0; !taken && !got && attempt < 2; ++attempt) {
            auto reply = co_await wait_reply(*request);
            // The request asks for at least one byte, so an empty reply is a failure and not the
            // end of the file; it is not retried.
            if (reply && reply->empty()) {
                co_return std::unexpected(zero_bytes_error(downloader->last_download_error.get()));
            }
            if (reply) {
                got = std::move(*reply);
                break;
            }
            const auto last = downloader->last_download_error.get();
            TV_WARN(kLogTarget, "read {} offset {} len {} retry {} error {} last_download_error {}",
                    path, offset, len, attempt, reply.error().display(), download_error_form(last));
            // Any of the threads may be the one that is stuck, so all are asked to interrupt
            // before the second wait.
            for (const auto& thread : downloader->thread_list()) thread->request_interrupt();
            // An error that is already recorded is kept; the wait's own error is stored only when
            // there is none, so that later messages have a cause to name.
            if (!last) {
                downloader->last_download_error.set(
                    DownloadError{DownloadError::Case::Recoverable, reply.error().display()});
            }
        }
        if (!taken && !got) {
            // Nobody waits for the request any more.
            {
                std::lock_guard lock(downloader->requests_mutex);
                std::erase(downloader->requests, request);
            }
            const auto last = downloader->last_download_error.get();
            TV_ERROR(kLogTarget, "read {} offset {} len {} timedout {}s twice error {}", path, offset,
                     len, read_file_timeout_secs(), download_error_form(last));
            if (!last) co_return fail(ErrorKind::InvalidData, "read data timeout");
            co_return fail(ErrorKind::InvalidData,
                           "read data timeout, error " + download_error_form(*last));
        }
        set_waiting(*downloader, sessionid, false);
        if (got) out.insert(out.end(), got->begin(), got->end());
        // Cleared after success, so that a later failure does not report an old cause.
        downloader->last_download_error.set(std::nullopt);
    } else {
        // Nothing has to be fetched for this read. The window behind it, kReadAheadWindowFactor
        // times the length and cut off at the end of the file, is checked, and evict_idle_blocks
        // runs only if part of it is not held.
        const std::uint64_t position = offset + prefix;
        const std::uint64_t window =
            position >= size ? 0 : std::min(size - position, saturating_mul(kReadAheadWindowFactor, len));
        bool held = true;
        if (window > 0) {
            std::lock_guard lock(downloader->buffer_mutex);
            held = window_held(downloader->buffer, position, window);
        }
        if (!held) evict_idle_blocks(*downloader);
        set_waiting(*downloader, sessionid, false);
    }

    const double speed = current_speed(downloader->read_meter);
    const auto now_after = clock().now();
    const double seconds =
        now_after < waited_since ? 0.0 : std::chrono::duration<double>(now_after - waited_since).count();
    // Charges the meter for the time spent since the prefix was metered, at twice the current
    // speed: a speed of 1000 and a wait of half a second add 1000 bytes. These bytes only count
    // for the throttle and are not part of the returned length.
    const double extra = speed * 2.0 * seconds;
    std::uint64_t extra_bytes = 0;
    if (!std::isnan(extra) && extra > 0.0) {
        // The literal rounds to 2^64 as a double, and converting a value that large to a 64-bit
        // integer is undefined, so it is capped first.
        extra_bytes = extra >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(extra);
    }
    co_await throttler_consume(downloader->read_meter, extra_bytes);
    co_return static_cast<std::uint64_t>(out.size() - before);
}

}  // namespace cloudapi
