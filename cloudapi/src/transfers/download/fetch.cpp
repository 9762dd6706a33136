#include "transfers/download/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http_client/content_range.hpp"
#include "transfers/download/downloader.hpp"
#include "transfers/download/tunables.hpp"
#include "transfers/download/url_stream.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "kit/on_strand.hpp"
#include "vfs/entry/storage_refresh.hpp"
#include "vfs/entry/tunables.hpp"
#include "transfers/download/log_target.hpp"

namespace cloudapi::transfers::download {

using http_client::parse_content_range;

using http_client::HttpResponse;
using http_client::http_client_pool;
using kit::AsyncEvent;
using kit::Clock;
using kit::CoreError;
using kit::ErrorKind;
using kit::PieceBuffer;
using kit::Task;
using kit::Throttler;
using kit::clock;
using kit::current_speed;
using kit::on_strand;
using kit::throttler_consume;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;
using vfs::entry::refresh_from_storage;

namespace {


using namespace boost::asio::experimental::awaitable_operators;

std::chrono::seconds stall_limit() {
    return std::chrono::seconds(std::max<std::uint64_t>(1, read_file_timeout_secs()));
}

// Counts a pending read's fetch out of Downloader::opening_requests once its
// opening has ended, however it ended.
class OpeningRequest {
public:
    explicit OpeningRequest(Downloader* downloader) : downloader_(downloader) {}
    OpeningRequest(const OpeningRequest&) = delete;
    OpeningRequest& operator=(const OpeningRequest&) = delete;
    ~OpeningRequest() { done(); }
    void done() {
        if (downloader_ != nullptr) std::exchange(downloader_, nullptr)->request_opened();
    }

private:
    Downloader* downloader_;
};

// Read-ahead opens its reply once the fetches for pending reads have theirs
// (or a wake-up or the stall limit came first).
Task<void> wait_for_opening_requests(Downloader& downloader, std::shared_ptr<AsyncEvent> wake) {
    for (;;) {
        // The event is taken before the count is read: a count-down after
        // the read sets this event.
        const auto opened = downloader.opened_event();
        if (downloader.opening_requests.load() <= 0) co_return;
        auto raced =
            co_await on_strand(opened->quiet_wait() || wake->quiet_wait() || clock().quiet_sleep(stall_limit()));
        if (raced.index() != 0) co_return;
    }
}

// How far a fetch got: whether its reply came (and when), the bytes of its
// body received so far, when the fetch last got something (or started
// waiting again after pacing) and whether it is pacing itself (the meters
// and the limiter), which is no stall. Shared by the fetch and its watch.
class FetchProgress {
public:
    FetchProgress() { touch(0); }
    void opened() {
        opened_at_.store(clock().now().time_since_epoch().count());
        opened_.store(true);
        touch(0);
    }
    void touch(std::uint64_t bytes) {
        received_.fetch_add(bytes);
        last_piece_.store(clock().now().time_since_epoch().count());
    }
    void pacing(bool on) { pacing_.store(on); }
    bool is_pacing() const { return pacing_.load(); }
    bool is_opened() const { return opened_.load(); }
    Clock::SteadyTime opened_at() const { return at(opened_at_.load()); }
    std::uint64_t received() const { return received_.load(); }
    Clock::SteadyTime last_piece() const { return at(last_piece_.load()); }

private:
    static Clock::SteadyTime at(Clock::Duration::rep ticks) { return Clock::SteadyTime(Clock::Duration(ticks)); }

    std::atomic<bool> opened_{false};
    std::atomic<bool> pacing_{false};
    std::atomic<Clock::Duration::rep> opened_at_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<Clock::Duration::rep> last_piece_{0};
};

// Ends with true on a wake-up (stop, interrupt), with false once neither
// the reply nor, after it, a piece of its body came for the stall limit.
// One watch per fetch instead of a race per step: the reply and the pieces
// come straight from the client.
Task<bool> watch_fetch(std::shared_ptr<AsyncEvent> wake, const FetchProgress& progress) {
    for (;;) {
        const auto deadline =
            progress.is_pacing() ? clock().now() + stall_limit() : progress.last_piece() + stall_limit();
        auto raced = co_await (wake->quiet_wait() || clock().quiet_sleep_until(deadline));
        // Woken, or cancelled (the fetch ended first: this result is not used).
        if (raced.index() == 0 || !std::get<1>(raced)) co_return true;
        if (!progress.is_pacing() && clock().now() >= progress.last_piece() + stall_limit()) co_return false;
    }
}

// Ends the pending reads that overlap [first, last] with `error` at once:
// a reader learns that its bytes cannot come now instead of waiting for
// them (later fetches and read-ahead go on by themselves).
void fail_reads(Downloader& downloader, std::uint64_t first, std::uint64_t last, const CoreError& error) {
    std::vector<ReadRequestPtr> failed;
    {
        std::lock_guard lock(downloader.requests_mutex);
        auto& requests = downloader.requests;
        for (auto it = requests.begin(); it != requests.end();) {
            if ((*it)->start > last || (*it)->last() < first) {
                ++it;
                continue;
            }
            failed.push_back(*it);
            it = requests.erase(it);
        }
    }
    for (const auto& request : failed) request->fail(error);
}

void fail_range(Downloader& downloader, FetchOrder order, const CoreError& error) {
    fail_reads(downloader, order.start, order.start + (order.length == 0 ? 0 : order.length - 1), error);
}

// The file's storage holds other content than the Downloader was made for
// (its entry was listed afresh first): every read ends with `error` (see
// Downloader::other_content) and the threads stop.
void end_for_other_content(DownloadThread& thread, const CoreError& error) {
    Downloader& downloader = *thread.downloader;
    TV_WARN(kLogTarget, "downloader of {} ends, its storage holds other content: {}", downloader.entry.get_path(),
            error.display());
    downloader.other_content.set(error);
    fail_reads(downloader, 0, UINT64_MAX, error);
    downloader.last_download_error.set(DownloadError{DownloadError::Case::FatalError, error.display()});
    thread.state.store(ThreadState::FatalError);
}

// Whether an opening's failure tells that the storage holds other content
// than the Downloader's: no such file, or a length the listing now shows.
bool tells_other_content(const Downloader& downloader, const CoreError& error) {
    return error.kind() == ErrorKind::NotFound || downloader.entry.get_download_size() != downloader.download_size;
}

// The error kept for the thread's state, per the kind of an opening
// failure; the reads waiting for the range learn it at once (those of a
// stopped Downloader when it stops).
void record_open_failure(DownloadThread& thread, FetchOrder order, const CoreError& error) {
    Downloader& downloader = *thread.downloader;
    const std::string prefix = "downloader thread " + std::to_string(thread.thread_id) + " of " +
                               downloader.entry.get_path();
    ++thread.failed_openings;
    if (tells_other_content(downloader, error)) {
        end_for_other_content(thread, error);
        return;
    }
    if (const auto failure = download_error_of(error)) {
        // A fatal error stops the Downloader, which answers every read.
        if (failure->kind == DownloadError::Case::FatalError) {
            TV_ERROR(kLogTarget, "{} read_from_stream fatal error: {}", prefix, error.display());
            downloader.last_download_error.set(*failure);
            thread.state.store(ThreadState::FatalError);
        } else {
            TV_WARN(kLogTarget, "{} read_from_stream recoverable error: {}", prefix, error.display());
            downloader.last_download_error.set(*failure);
            thread.state.store(ThreadState::Idle);
            fail_range(downloader, order, error);
        }
        return;
    }
    fail_range(downloader, order, error);
    // Logged once per spell: a storage that stays away would fill the log.
    if (thread.failed_openings == 1) {
        TV_ERROR(kLogTarget, "{} read_from_stream other error: {}", prefix, error.display());
    } else {
        TV_DEBUG(kLogTarget, "{} read_from_stream other error: {}", prefix, error.display());
    }
    thread.state.store(ThreadState::Error);
}

// The length the reply names for the file when it is not the Downloader's.
std::optional<std::uint64_t> other_length(DownloadThread& thread, const std::optional<std::string>& content_range) {
    if (!content_range) return std::nullopt;
    const auto parsed = parse_content_range(*content_range);
    if (!parsed || !parsed->total) return std::nullopt;
    const std::uint64_t size = thread.downloader->download_size;
    if (*parsed->total == size) return std::nullopt;
    // A download size set below the cloud length (a file cut short
    // locally) reads only the head of a longer cloud copy.
    if (thread.downloader->entry.get_download_size_cell() && *parsed->total > size) return std::nullopt;
    return *parsed->total;
}

// A reply for a file of another length than the Downloader's: the entry is
// listed afresh. Where the listing shows the change (or the file gone) the
// reads end and the next ones are made for the new content; where it
// still shows the old length the storage contradicts itself, which counts
// against the file as a failed read of its own reader would.
Task<void> length_mismatch(DownloadThread& thread, std::uint64_t real, ReaderKind reader) {
    Downloader& downloader = *thread.downloader;
    const std::uint64_t size = downloader.download_size;
    const std::string text =
        "file length not match, expected: " + std::to_string(size) + ", real: " + std::to_string(real);
    auto listed = co_await refresh_from_storage(downloader.entry);
    if (listed && !*listed) {
        end_for_other_content(thread, CoreError(ErrorKind::NotFound, downloader.entry.get_path() + " is no longer at its storage"));
        co_return;
    }
    if (downloader.entry.get_download_size() == size && reader == ReaderKind::Own) {
        Entry failed = downloader.entry;
        failed.note_read_failure();
        if (failed.get_read_failures() > vfs::entry::download_file_retry_times()) {
            TV_ERROR(kLogTarget, "{} {} after listing it again, set entry corrupted", downloader.entry.get_path(), text);
            failed.set_shared_flag(vfs::entry::FlagCell::Corrupted, true);
        }
    }
    end_for_other_content(thread, CoreError::download(DownloadError::Case::FatalError, text));
}

double seconds_since(Clock::SteadyTime since) {
    const auto now = clock().now();
    if (now < since) return 0.0;
    return std::chrono::duration<double>(now - since).count();
}

void measure(DownloadThread& thread, FetchOrder order, std::uint64_t received,
             Clock::SteadyTime began) {
    const double elapsed = seconds_since(began);
    if (elapsed > 0.0 && static_cast<double>(received) / elapsed > 0.0) {
        thread.last_speed.set(static_cast<double>(received) / elapsed);
    }
    if (order.kind != ThreadState::Readahead) return;
    Downloader& downloader = *thread.downloader;
    double dsmb = 0.0;
    for (const auto& other : downloader.thread_list()) dsmb += other->last_speed.get().value_or(0.0);
    const auto ratio = readahead_ratio(downloader.read_meter, dsmb);
    if (!ratio) return;
    TV_TRACE(kLogTarget, "read_from_stream rsmb={} dsmb={} ratio={}", current_speed(downloader.read_meter),
             dsmb, *ratio);
    downloader.ratio.set(*ratio);
}

}  // namespace

std::optional<double> readahead_ratio(const Throttler& read_meter, double dsmb) {
    const double rsmb = current_speed(read_meter);
    if (rsmb == 0.0 && read_meter.fields().byte_count > 0) return std::nullopt;
    return rsmb / dsmb;
}

void store_and_answer(Downloader& downloader, std::uint64_t position, PieceBuffer& data,
                      const std::vector<std::uint64_t>& holders) {
    if (data.empty()) return;
    const std::uint64_t last = position + data.size() - 1;
    const auto now = clock().system_now();
    std::vector<std::pair<ReadRequestPtr, std::uint64_t>> answered;
    {
        std::lock_guard buffer_lock(downloader.buffer_mutex);
        store_chunk(downloader.buffer, position, data, holders);
        std::lock_guard requests_lock(downloader.requests_mutex);
        auto& requests = downloader.requests;
        for (auto it = requests.begin(); it != requests.end();) {
            const ReadRequestPtr& request = *it;
            if (request->start > last || request->last() < position) {
                ++it;
                continue;
            }
            const auto written = copy_range_to(downloader.buffer.blocks, downloader.buffer.file_size,
                                               request->start, request->size, now, request->dest);
            if (!written) {
                ++it;
                continue;
            }
            answered.emplace_back(request, *written);
            it = requests.erase(it);
        }
    }
    for (const auto& [request, written] : answered) request->answer(written);
}

namespace {

// Reads the body of the fetch's reply, storing each piece as a block and
// answering the reads it completes, until the range is whole or the body
// ends or fails. Each piece touches `progress`. The reply comes in chunks
// (see read_from_url), its first bytes in smaller pieces as they arrive:
// each is stored as it comes, so that a read waits only for its own bytes
// (a piece that fits in the room of the block it continues is copied there,
// its buffer handed back for a later piece).
Task<void> take_body(DownloadThread& thread, FetchOrder order, HttpResponse& response,
                     FetchProgress& progress) {
    Downloader& downloader = *thread.downloader;
    const std::vector<std::uint64_t> holders = thread.session_ids.get();
    std::uint64_t position = order.start;
    std::uint64_t remaining = order.length;
    Throttler& limiter = http_client_pool().download_throttler();

    while (remaining > 0) {
        auto piece = co_await response.next_chunk();
        if (!piece) {
            TV_WARN(kLogTarget, "read from stream error: {}", piece.error().display());
            break;
        }
        if (!*piece) break;
        PieceBuffer bytes = std::move(**piece);
        const std::uint64_t n = bytes.size();
        progress.touch(n);
        // Bytes past the asked range are never stored.
        const std::uint64_t take = std::min(n, remaining);
        bytes.resize(static_cast<std::size_t>(take));
        remaining -= take;
        thread.current_position.store(position + take);
        if (position == order.start && take > 0) {
            // Bytes arrived: a bad spell of this file is over.
            Entry read = downloader.entry;
            read.clear_read_failures();
        }
        store_and_answer(downloader, position, bytes, holders);
        // A piece copied into the block it continues leaves its buffer for
        // a later piece.
        if (!bytes.empty()) response.give_back(std::move(bytes));
        position += take;
        // Counted (and paced) once the piece is in: the reads it completes
        // are answered first; the next piece waits for the limiter. The
        // wait for the next piece starts after the pacing.
        progress.pacing(true);
        co_await throttler_consume(thread.meter, n);
        co_await throttler_consume(downloader.download_meter, n);
        co_await throttler_consume(limiter, n);
        progress.touch(0);
        progress.pacing(false);
    }
}

enum class RangeEnd : std::uint8_t { Read, NotOpened, WrongLength };

// Who a fetch is for: the file's own reader while one of them waits on the
// Downloader; else only copies wait, or nobody (a read-ahead), and a
// failure of the fetch does not count against the file.
ReaderKind waiting_reader(Downloader& downloader) {
    std::lock_guard lock(downloader.requests_mutex);
    const bool own = std::any_of(downloader.requests.begin(), downloader.requests.end(),
                                 [](const ReadRequestPtr& request) { return request->reader == ReaderKind::Own; });
    return own ? ReaderKind::Own : ReaderKind::Copy;
}

// Opens the reply for the range (its failure kept in the thread's state)
// and reads its body.
Task<RangeEnd> fetch_range(DownloadThread& thread, FetchOrder order, OpeningRequest& opening,
                           FetchProgress& progress) {
    const ReaderKind reader = waiting_reader(*thread.downloader);
    auto stream = co_await get_url_stream(thread.downloader->entry, order.start, order.length, reader);
    opening.done();
    if (!stream) {
        record_open_failure(thread, order, stream.error());
        co_return RangeEnd::NotOpened;
    }
    progress.opened();
    thread.failed_openings = 0;
    if (const auto real = other_length(thread, stream->content_range)) {
        co_await length_mismatch(thread, *real, reader);
        co_return RangeEnd::WrongLength;
    }
    co_await take_body(thread, order, stream->response, progress);
    co_return RangeEnd::Read;
}

}  // namespace

Task<FetchEnd> read_from_stream(DownloadThread& thread, FetchOrder order) {
    Downloader& downloader = *thread.downloader;
    thread.renew_wake_event();
    const auto wake = thread.wake_event();

    OpeningRequest opening(order.kind == ThreadState::RequestingData ? &downloader : nullptr);
    if (order.kind == ThreadState::Readahead) {
        co_await wait_for_opening_requests(downloader, wake);
        if (thread.stop_requested()) co_return FetchEnd::EndThread;
        if (thread.take_interrupt()) {
            thread.state.store(ThreadState::Idle);
            co_return FetchEnd::Continue;
        }
    }
    FetchProgress progress;
    auto raced = co_await on_strand(fetch_range(thread, order, opening, progress) ||
                                    watch_fetch(wake, progress));
    opening.done();
    if (thread.stop_requested()) co_return FetchEnd::EndThread;
    if (raced.index() == 0) {
        const RangeEnd end = std::get<0>(raced);
        if (end == RangeEnd::WrongLength) co_return FetchEnd::EndThread;
        if (end == RangeEnd::NotOpened) co_return FetchEnd::Continue;
    } else if (thread.take_interrupt()) {
        thread.state.store(ThreadState::Idle);
    } else if (const bool woken = std::get<1>(raced); !woken && !progress.is_opened()) {
        TV_WARN(kLogTarget, "downloader thread {} of {} read_from_stream other error: no reply in {} s",
                thread.thread_id, downloader.entry.get_path(), stall_limit().count());
        thread.state.store(ThreadState::Error);
    } else if (!woken) {
        TV_WARN(kLogTarget, "read from stream error: no data for {} s", stall_limit().count());
    }
    if (!progress.is_opened()) co_return FetchEnd::Continue;
    measure(thread, order, progress.received(), progress.opened_at());
    co_return FetchEnd::Continue;
}

}  // namespace cloudapi::transfers::download
