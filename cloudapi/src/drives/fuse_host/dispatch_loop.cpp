// Runs a FUSE session on detached threads that each receive a request and process it themselves.
// When the last idle thread turns busy it starts another, within the limits, so that requests keep
// being received. A thread reported through write_off() no longer counts towards max_threads_, and
// run() does not wait for it. lock_ guards the counters, and changed_ announces their changes.
#define FUSE_USE_VERSION 312
#include "drives/fuse_host/dispatch_loop.hpp"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

namespace cloudapi::drives::fuse_host {

namespace {
thread_local DispatchLoop* t_loop = nullptr;
}  // namespace

DispatchLoop* DispatchLoop::current() { return t_loop; }

DispatchLoop::DispatchLoop(fuse_session* session, unsigned max_threads)
    : session_(session), max_threads_(max_threads == 0 ? 1 : max_threads) {}

DispatchLoop::~DispatchLoop() {
    std::unique_lock guard(lock_);
    // Stricter than run(), which may return with written-off threads left: those still use the
    // members, so destruction waits for them too.
    changed_.wait(guard, [this] { return running_ == 0; });
}

int DispatchLoop::run() {
    std::unique_lock guard(lock_);
    start_thread();
    changed_.wait(guard, [this] { return ended_ && running_ == written_off_; });
    return error_;
}

void DispatchLoop::write_off() {
    std::lock_guard guard(lock_);
    ++written_off_;
    // With max_threads_ 4, 5 running and 2 written off, 3 count, so a replacement may start; the
    // last test caps the total however many are written off.
    if (!ended_ && idle_ == 0 && running_ - written_off_ < max_threads_ &&
        running_ < max_threads_ + kMaxWrittenOff) {
        start_thread();
    }
    changed_.notify_all();
}

void DispatchLoop::returned() {
    std::lock_guard guard(lock_);
    if (written_off_ > 0) --written_off_;
    changed_.notify_all();
}

bool DispatchLoop::has_written_off() const {
    std::lock_guard guard(lock_);
    return written_off_ > 0;
}

void DispatchLoop::start_thread() {
    // Callers hold lock_. Counting before the thread starts keeps the waits on running_ from
    // missing it.
    ++running_;
    ++idle_;
    std::thread([this] { work(); }).detach();
}

void DispatchLoop::work() {
    // Signals go to the threads that wait for them, never to a dispatcher.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    t_loop = this;
    fuse_buf buffer{};
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (ended_) break;
        }
        const int received = fuse_session_receive_buf(session_, &buffer);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) {
            std::lock_guard guard(lock_);
            // Zero ends the session without an error; otherwise the first failure is the one run()
            // returns.
            if (!ended_ && received < 0) error_ = received;
            ended_ = true;
            fuse_session_exit(session_);
            break;
        }
        {
            std::lock_guard guard(lock_);
            --idle_;
            if (idle_ == 0 && running_ - written_off_ < max_threads_ &&
                running_ < max_threads_ + kMaxWrittenOff) {
                start_thread();
            }
        }
        fuse_session_process_buf(session_, &buffer);
        std::lock_guard guard(lock_);
        ++idle_;
        // A written-off thread that came back may leave one too many.
        if (running_ - written_off_ > max_threads_ && idle_ > 1) break;
    }
    std::free(buffer.mem);
    std::lock_guard guard(lock_);
    // Each way out of the loop leaves this thread counted as idle, so both counters drop.
    // Notifying under the lock keeps the destructor from finishing before the call is over.
    --running_;
    --idle_;
    changed_.notify_all();
}

}  // namespace cloudapi::drives::fuse_host
