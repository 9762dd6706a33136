#include "platform/threadpool_timer.hpp"

namespace cloudapi::platform {

ThreadpoolTimer::ThreadpoolTimer(std::function<void()> callback) : callback_(std::move(callback)) {}

ThreadpoolTimer::~ThreadpoolTimer() { close(); }

void ThreadpoolTimer::set(std::chrono::microseconds first_due, std::chrono::milliseconds period) {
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
    while (!wake_.wait_until(guard, due, [this] { return closing_; })) {
        guard.unlock();
        callback_();
        guard.lock();
        due += period;
    }
}

void ThreadpoolTimer::close() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace cloudapi::platform
