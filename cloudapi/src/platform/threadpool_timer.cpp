/*
 * Runs a callback on a dedicated thread that sleeps until the due time, a fire_now() request or
 * close(). The flags closing_ and fire_ are shared under lock_, and wake_ announces their changes.
 */
#include "platform/threadpool_timer.hpp"

namespace cloudapi::platform {

ThreadpoolTimer::ThreadpoolTimer(std::function<void()> callback) : callback_(std::move(callback)) {}

ThreadpoolTimer::~ThreadpoolTimer() { close(); }

void ThreadpoolTimer::set(std::chrono::microseconds first_due, std::chrono::milliseconds period) {
    // Ends an earlier run first, since assigning to a std::thread that is still joinable
    // terminates the program.
    close();
    {
        std::lock_guard guard(lock_);
        closing_ = false;
    }
    thread_ = std::thread([this, first_due, period] { run(first_due, period); });
}

void ThreadpoolTimer::run(std::chrono::microseconds first_due, std::chrono::milliseconds period) {
    auto due = std::chrono::steady_clock::now() + first_due;
    std::unique_lock guard(lock_);
    for (;;) {
        // The predicate catches a flag set before the wait began and ignores spurious wake-ups.
        wake_.wait_until(guard, due, [this] { return closing_ || fire_; });
        if (closing_) return;
        const bool fired = fire_;
        fire_ = false;
        // The callback runs unlocked, so it can call fire_now() or close() without deadlock.
        guard.unlock();
        callback_();
        guard.lock();
        // The next time is counted from the last due time, not from now, so delays do not add up.
        // With 10 s due, an extra call at 7 s leaves 10 s in place.
        if (!fired) due += period;
    }
}

void ThreadpoolTimer::fire_now() {
    {
        std::lock_guard guard(lock_);
        fire_ = true;
    }
    wake_.notify_all();
}

void ThreadpoolTimer::close() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so close() from within the callback only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace cloudapi::platform
