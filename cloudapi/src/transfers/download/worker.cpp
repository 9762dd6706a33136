#include "transfers/download/worker.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfers/download/assign.hpp"
#include "transfers/download/downloader.hpp"
#include "transfers/download/fetch.hpp"
#include "kit/logging/logging.hpp"
#include "kit/on_strand.hpp"
#include "transfers/download/log_target.hpp"

namespace cloudapi::transfers::download {

using kit::AsyncEvent;
using kit::Task;
using kit::clock;
using kit::on_strand;

namespace {

// Between two fetches in a row, so that a thread never spins; a thread
// that was idle (just started, or woken for new work) goes straight to
// its assignment: the read that woke it is waiting.
constexpr std::chrono::milliseconds kWorkerPassPause{1};
// After a fetch whose reply did not come, doubling with each such fetch in
// a row up to the limit: a storage that is down is not asked five times a
// second, and a reader that comes while it is down waits little for the
// next try (one that is back is asked again soon).
constexpr std::chrono::milliseconds kErrorPause{200};
constexpr std::chrono::milliseconds kErrorPauseLimit{3200};
// An idle thread looks again at least this often.
constexpr std::chrono::milliseconds kIdleWait{100};

using namespace boost::asio::experimental::awaitable_operators;

Task<void> wait_for_work(std::shared_ptr<AsyncEvent> work, std::shared_ptr<AsyncEvent> wake) {
    co_await on_strand(work->quiet_wait() || wake->quiet_wait() || clock().quiet_sleep(kIdleWait));
}

// A fatal error is about the file, not the thread: the threads that wait
// idle would never see it, so the whole Downloader stops and its waiting
// reads learn the error at once.
void exit_after_fatal_error(DownloadThread& thread) {
    const auto error = thread.downloader->last_download_error.get();
    if (error && error->kind == DownloadError::Case::FatalError) {
        remove_download_thread(*thread.downloader, thread.thread_id);
        stop_downloader(*thread.downloader);
    }
}

std::chrono::milliseconds error_pause(unsigned failed_openings) {
    std::chrono::milliseconds pause = kErrorPause;
    for (unsigned i = 1; i < failed_openings && pause < kErrorPauseLimit; ++i) pause *= 2;
    return std::min(pause, kErrorPauseLimit);
}

}  // namespace

Task<void> run_download_thread(DownloadThreadPtr thread) {
    // The read that starts the threads queues its request right after: the
    // thread lets it go on first (on this worker, before anything else), so
    // that its first assignment finds the request instead of waiting to be
    // woken for it.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::defer(executor, boost::asio::use_awaitable);
    thread->state.store(ThreadState::Idle);
    bool fetched = false;
    for (;;) {
        if (thread->stop_requested()) {
            TV_DEBUG(kLogTarget, "downloader abort by user request self.thread_id={}",
                     thread->thread_id);
            co_return;
        }
        if (fetched) co_await clock().sleep(kWorkerPassPause);
        fetched = false;
        const ThreadState state = thread->state.load();
        if (state == ThreadState::Error) {
            co_await clock().sleep(error_pause(thread->failed_openings));
            thread->state.store(ThreadState::Idle);
            continue;
        }
        if (state == ThreadState::FatalError) {
            TV_ERROR(kLogTarget, "downloader is in fatal error, now exit self.thread_id={}",
                     thread->thread_id);
            exit_after_fatal_error(*thread);
            co_return;
        }
        thread->state.store(ThreadState::Idle);
        const auto work = thread->downloader->work_event();
        auto order = assign_downloader(*thread);
        if (!order || order->kind == ThreadState::Idle) {
            thread->renew_wake_event();
            co_await wait_for_work(work, thread->wake_event());
            continue;
        }
        thread->start_position.store(order->start);
        thread->end_position.store(order->start + order->length - 1);
        thread->current_position.store(order->start);
        thread->state.store(order->kind);
        const FetchEnd end = co_await read_from_stream(*thread, *order);
        fetched = true;
        if (end == FetchEnd::EndThread) {
            if (thread->state.load() == ThreadState::FatalError) exit_after_fatal_error(*thread);
            co_return;
        }
    }
}

}  // namespace cloudapi::transfers::download
