/*
 * Holds the state of one download thread and the signals that reach it from outside. A stop or
 * interrupt sets a flag and then the wake event, which ends a wait in progress; the event is
 * replaced between fetches so that an old signal does not end the next one. Construction and
 * destruction keep a process-wide count of live objects.
 */
#include "transfers/download/download_thread.hpp"

#include <atomic>

#include <fmt/format.h>

#include "transfers/download/downloader.hpp"

namespace cloudapi::transfers::download {

using kit::AsyncEvent;
using kit::current_speed;

namespace {

std::atomic<std::size_t>& live_threads() {
    // Created on first use, so the count is ready however early a thread object is made.
    static std::atomic<std::size_t> count{0};
    return count;
}

}  // namespace

std::size_t live_download_threads() { return live_threads().load(); }

std::string_view thread_state_name(ThreadState state) {
    switch (state) {
        case ThreadState::Idle: return "Idle";
        case ThreadState::RequestingData: return "RequestingData";
        case ThreadState::Readahead: return "Readahead";
        case ThreadState::Error: return "Error";
        case ThreadState::FatalError: return "FatalError";
    }
    return "Idle";
}

// The owner pointer is moved into the downloader member, which is declared first and so is already
// set when start_position reads the file size through it. A start at the file size with an end of
// 0 stands for no range yet.
DownloadThread::DownloadThread(std::shared_ptr<Downloader> owner, std::uint8_t id,
                               std::uint64_t min_length, std::uint64_t max_length)
    : downloader(std::move(owner)),
      thread_id(id),
      min_read_length(min_length),
      max_read_length(max_length),
      base_read_length(max_length),
      start_position(downloader->download_size),
      wake_(std::make_shared<AsyncEvent>()) {
    live_threads().fetch_add(1);
}

DownloadThread::~DownloadThread() { live_threads().fetch_sub(1); }

void DownloadThread::request_stop() {
    // The flag goes first: a task woken by the event must find it set, or it could go back to
    // waiting.
    stop_.store(true);
    wake_.get()->set();
}

void DownloadThread::request_interrupt() {
    interrupt_.store(true);
    wake_.get()->set();
}

void DownloadThread::renew_wake_event() {
    if (stop_requested()) return;
    const auto current = wake_.get();
    // An event not yet set is kept, so that whoever already holds it can still be reached by the
    // next signal.
    if (!current->is_set()) return;
    wake_.set(std::make_shared<AsyncEvent>());
    // A stop asked while the event was replaced must still be seen.
    if (stop_requested()) wake_.get()->set();
}

std::string fmt_download_thread(const DownloadThread& thread) {
    // Each position is loaded once, so that the printed length matches the printed start and end.
    const std::uint64_t sp = thread.start_position.load();
    const std::uint64_t ep = thread.end_position.load();
    const std::uint64_t cp = thread.current_position.load();
    return fmt::format("sp:{} ep:{} cp:{} readlen: {}KB stat:{} insdlsp:{:.2f}MB/s", sp, ep, cp,
                       (ep - sp + 1) / 1024, thread_state_name(thread.state.load()),
                       current_speed(thread.meter) / 1048576.0);
}

}  // namespace cloudapi::transfers::download
