#include "transfers/download/downloader_read.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "transfers/download/eviction.hpp"
#include "transfers/download/tunables.hpp"
#include "transfers/download/worker.hpp"
#include "transfers/download/downloader_table.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/on_strand.hpp"
#include "transfers/download/log_target.hpp"

namespace cloudapi::transfers::download {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Runtime;
using kit::Task;
using kit::clock;
using kit::current_speed;
using kit::fail;
using kit::main_runtime;
using kit::on_strand;
using kit::throttler_consume;
using vfs::entry::ReaderKind;
using vfs::provider::CloudAPIDownloaderConfig;

namespace {


using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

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

// One wait for the reply: the count of bytes written to the request's
// destination, or the attempt's error.
Task<Result<std::uint64_t>> wait_reply(ReadRequest& request) {
    const auto limit = std::chrono::seconds(read_file_timeout_secs());
    auto raced = co_await on_strand(request.receiver.receive() || clock().quiet_sleep(limit));
    if (raced.index() == 1) {
        // Cancelled from outside: the same as a cancelled receive.
        if (!std::get<1>(raced)) throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return fail(ErrorKind::TimedOut, "readdataevet " + std::to_string(request.start) + "-" +
                                                std::to_string(request.last()) + " wait timeout");
    }
    auto value = std::move(std::get<0>(raced));
    if (!value) co_return fail(ErrorKind::GeneralFailure, "error receiving from channel");
    co_return *value;
}

CoreError zero_bytes_error(const std::optional<DownloadError>& last) {
    if (!last) return CoreError(ErrorKind::InvalidData, "read data returned 0 bytes, no error info");
    return CoreError(ErrorKind::InvalidData,
                     "read data returned 0 bytes, last error " + download_error_form(*last));
}

// Reads end with this once the shutdown stopped the downloads.
CoreError downloads_stopped_error(const Downloader& downloader) {
    return CoreError(ErrorKind::Interrupted,
                     "read file " + downloader.entry.get_path() + " error, downloads are stopped");
}

// Writes the rest of a piece to the request's destination from the blocks
// when they hold it now (the count written); otherwise the request is
// queued (both under the buffer lock, so that no chunk is stored in
// between) and none is answered.
std::optional<std::uint64_t> take_or_queue(Downloader& downloader, const ReadRequestPtr& request) {
    std::lock_guard buffer_lock(downloader.buffer_mutex);
    if (const auto taken = copy_range_to(downloader.buffer.blocks, downloader.buffer.file_size,
                                         request->start, request->size, clock().system_now(),
                                         request->dest)) {
        return taken;
    }
    std::lock_guard lock(downloader.requests_mutex);
    auto& requests = downloader.requests;
    const auto at = std::upper_bound(requests.begin(), requests.end(), request->start,
                                     [](std::uint64_t start, const ReadRequestPtr& r) {
                                         return start < r->start;
                                     });
    requests.insert(at, request);
    return std::nullopt;
}

void set_waiting(Downloader& downloader, std::uint64_t sessionid, bool waiting) {
    std::lock_guard lock(downloader.sessions_mutex);
    set_session_waiting(downloader.sessions, sessionid, waiting);
}

// One piece of a read: its range, its session, the bytes the blocks gave
// at once and, when it must wait for the rest, its pending request.
struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::uint64_t sessionid = 0;
    std::uint64_t filled = 0;
    ReadRequestPtr request;
};

// True when a piece after `index` of the same session still waits.
bool later_waits(const std::vector<Piece>& pieces, std::size_t index) {
    for (std::size_t i = index + 1; i < pieces.size(); ++i) {
        if (pieces[i].request && pieces[i].sessionid == pieces[index].sessionid) return true;
    }
    return false;
}

// Takes every piece of [offset, offset + len) in turn, without waiting: its
// session, the bytes the blocks hold now (written to `dest` at the piece's
// place) and, for the rest, a queued request. All the requests of the read
// are queued before the threads are woken, so that they see them as one
// range.
std::vector<Piece> prepare_pieces(Downloader& downloader, std::uint64_t offset, std::uint64_t len,
                                  std::uint8_t* dest, ReaderKind reader) {
    const std::uint64_t size = downloader.download_size;
    std::vector<Piece> pieces;
    bool queued = false;
    for (std::uint64_t at = 0; at < len && (pieces.empty() || offset + at < size);) {
        Piece piece;
        piece.offset = offset + at;
        piece.len = std::min(len - at, kReadPieceBytes);
        const auto now = clock().system_now();
        {
            std::lock_guard lock(downloader.sessions_mutex);
            piece.sessionid = join_or_open_session(downloader.sessions, downloader.next_session_id,
                                                   piece.offset, piece.offset + piece.len - 1,
                                                   session_gap_bytes(), now);
        }
        downloader.last_access_time.set(now);
        const std::uint64_t room = piece.offset >= size ? 0 : std::min(piece.len, size - piece.offset);
        {
            std::lock_guard lock(downloader.buffer_mutex);
            piece.filled = copy_held_prefix_to(downloader.buffer.blocks, piece.offset, room, now, dest + at);
        }
        const std::uint64_t position = piece.offset + piece.filled;
        if (piece.filled < piece.len && position < size) {
            evict_idle_blocks(downloader);
            const std::uint64_t rest = std::min(size - position, piece.len - piece.filled);
            auto request = std::make_shared<ReadRequest>(position, rest, piece.sessionid,
                                                         dest + at + piece.filled, reader);
            if (const auto taken = take_or_queue(downloader, request)) {
                piece.filled += *taken;
            } else {
                piece.request = std::move(request);
                queued = true;
                set_waiting(downloader, piece.sessionid, true);
            }
        } else {
            const std::uint64_t window =
                position >= size ? 0 : std::min(size - position, saturating_mul(kReadAheadWindowFactor, piece.len));
            bool held = true;
            if (window > 0) {
                std::lock_guard lock(downloader.buffer_mutex);
                held = window_held(downloader.buffer, position, window);
            }
            if (!held) evict_idle_blocks(downloader);
            const bool earlier_waits = std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) {
                return p.request && p.sessionid == piece.sessionid;
            });
            if (!earlier_waits) set_waiting(downloader, piece.sessionid, false);
        }
        at += piece.len;
        pieces.push_back(std::move(piece));
    }
    if (queued) downloader.notify_work();
    return pieces;
}

// Takes a read's requests that are still queued out of the Downloader's
// list however the read ends (an error, a time-out, the reader cancelled):
// their destination is the reader's buffer, which must not be written once
// the reader is gone. Answered requests are out of the list already.
class QueuedPieces {
public:
    QueuedPieces(Downloader& downloader, const std::vector<Piece>& pieces)
        : downloader_(downloader), pieces_(pieces) {}
    QueuedPieces(const QueuedPieces&) = delete;
    QueuedPieces& operator=(const QueuedPieces&) = delete;
    ~QueuedPieces() {
        const bool any = std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.request != nullptr; });
        if (!any) return;
        std::lock_guard lock(downloader_.requests_mutex);
        for (const Piece& piece : pieces_) {
            if (piece.request) std::erase(downloader_.requests, piece.request);
        }
    }

private:
    Downloader& downloader_;
    const std::vector<Piece>& pieces_;
};

// Waits, piece after piece, for the replies of the pieces that wait (twice
// at most READ_FILE_TIMEOUT_SEC each), whose bytes are written at their
// places; the count of bytes held from the read's start on without a gap.
// A piece whose fetch failed ends the read with that fetch's error.
Task<Result<std::uint64_t>> wait_for_pieces(Downloader& downloader, std::vector<Piece>& pieces) {
    const std::string path = downloader.entry.get_path();
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        Piece& piece = pieces[index];
        if (!piece.request) continue;
        const ReadRequest& request = *piece.request;
        std::optional<std::uint64_t> got;
        for (int attempt = 0; !got && attempt < 2; ++attempt) {
            auto reply = co_await wait_reply(*piece.request);
            if (reply && *reply == 0) {
                if (auto failure = request.failure()) co_return std::unexpected(std::move(*failure));
                if (downloaders().stop_requested()) {
                    co_return std::unexpected(downloads_stopped_error(downloader));
                }
                co_return std::unexpected(zero_bytes_error(downloader.last_download_error.get()));
            }
            if (reply) {
                got = *reply;
                break;
            }
            const auto last = downloader.last_download_error.get();
            TV_WARN(kLogTarget, "read {} offset {} len {} retry {} error {} last_download_error {}",
                    path, piece.offset, piece.len, attempt, reply.error().display(),
                    download_error_form(last));
            for (const auto& thread : downloader.thread_list()) thread->request_interrupt();
            if (!last) {
                downloader.last_download_error.set(
                    DownloadError{DownloadError::Case::Recoverable, reply.error().display()});
            }
        }
        if (!got) {
            const auto last = downloader.last_download_error.get();
            TV_ERROR(kLogTarget, "read {} offset {} len {} timedout {}s twice error {}", path,
                     piece.offset, piece.len, read_file_timeout_secs(), download_error_form(last));
            if (!last) co_return fail(ErrorKind::InvalidData, "read data timeout");
            co_return fail(ErrorKind::InvalidData,
                           "read data timeout, error " + download_error_form(*last));
        }
        if (!later_waits(pieces, index)) set_waiting(downloader, piece.sessionid, false);
        piece.filled += std::min(*got, request.size);
        downloader.last_download_error.set(std::nullopt);
    }
    std::uint64_t held = 0;
    for (const Piece& piece : pieces) {
        held += piece.filled;
        if (piece.filled < piece.len) break;
    }
    co_return held;
}

}  // namespace

void start_download_threads(const DownloaderPtr& downloader, const boost::asio::any_io_executor& executor) {
    std::vector<DownloadThreadPtr> started;
    {
        std::lock_guard lock(downloader->threads_mutex);
        // The stop of the shutdown is checked under the lock that
        // stop_downloader takes after marking the Downloader: threads started
        // before it are stopped by it, none start after it.
        if (downloader->threads_started || downloader->stopped.get() ||
            downloaders().stop_requested()) {
            return;
        }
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
    for (auto& thread : started) {
        boost::asio::co_spawn(executor, run_download_thread(std::move(thread)), boost::asio::detached);
    }
}

Task<Result<Bytes>> downloader_read(const DownloaderPtr& downloader, std::uint64_t offset,
                                    std::uint64_t len, ReaderKind reader) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)));
    auto appended = co_await downloader_read_into(downloader, offset, len, out, reader);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    co_return out;
}

Task<Result<std::uint64_t>> downloader_read_to(const DownloaderPtr& downloader,
                                               std::uint64_t offset, std::uint64_t len,
                                               std::uint8_t* dest, ReaderKind reader) {
    if (len == 0) co_return 0;
    if (auto other = downloader->other_content.get()) co_return std::unexpected(std::move(*other));
    if (downloaders().stop_requested()) {
        co_return std::unexpected(downloads_stopped_error(*downloader));
    }
    // The threads run on the worker of the read that starts them when that
    // is a worker of the shared runtime: the read's request and its answer
    // then wake no other thread. (A mounted volume's runtime ends with the
    // volume; the Downloader may outlive it.)
    if (Runtime::current() == &main_runtime()) {
        start_download_threads(downloader, co_await boost::asio::this_coro::executor);
    } else {
        start_download_threads(downloader, main_runtime().executor());
    }
    if (downloader->count_download_threads() == 0) {
        co_return fail(ErrorKind::InvalidData,
                       "read file " + downloader->entry.get_path() + " error, file corrupted");
    }
    const std::uint64_t wanted = downloader_read_length(*downloader, offset, len);
    const auto waited_since = clock().now();
    std::uint64_t done = 0;
    do {
        const std::uint64_t window = std::min(len - done, kReadPieceBytes * kPiecesInFlight);
        auto pieces = prepare_pieces(*downloader, offset + done, window, dest + done, reader);
        const QueuedPieces queued(*downloader, pieces);
        std::uint64_t filled = 0;
        for (const Piece& piece : pieces) filled += piece.filled;
        co_await throttler_consume(downloader->read_meter, filled);
        auto answered = co_await wait_for_pieces(*downloader, pieces);
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        done += *answered;
        if (*answered < window) break;
    } while (done < wanted);

    const double speed = current_speed(downloader->read_meter);
    const auto now_after = clock().now();
    const double seconds =
        now_after < waited_since ? 0.0 : std::chrono::duration<double>(now_after - waited_since).count();
    const double extra = speed * 2.0 * seconds;
    std::uint64_t extra_bytes = 0;
    if (!std::isnan(extra) && extra > 0.0) {
        extra_bytes = extra >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(extra);
    }
    co_await throttler_consume(downloader->read_meter, extra_bytes);
    co_return done;
}

Task<Result<std::uint64_t>> downloader_read_into(const DownloaderPtr& downloader,
                                                 std::uint64_t offset, std::uint64_t len,
                                                 Bytes& out, ReaderKind reader) {
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(downloader_read_length(*downloader, offset, len)));
    auto done = co_await downloader_read_to(downloader, offset, len, out.data() + before, reader);
    out.resize(before + static_cast<std::size_t>(done ? *done : 0));
    co_return done;
}

std::uint64_t downloader_read_length(const Downloader& downloader, std::uint64_t offset,
                                     std::uint64_t len) {
    const std::uint64_t size = downloader.download_size;
    return offset >= size ? 0 : std::min(len, size - offset);
}

}  // namespace cloudapi::transfers::download
