// A periodic timer whose callback runs on a thread of its own, beside the
// threads it may notify: the first call after `first_due`, then every
// `period`, until close() (which waits for a running call to end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cloudapi::platform {

class ThreadpoolTimer {
public:
    explicit ThreadpoolTimer(std::function<void()> callback);
    ThreadpoolTimer(const ThreadpoolTimer&) = delete;
    ThreadpoolTimer& operator=(const ThreadpoolTimer&) = delete;
    ~ThreadpoolTimer();

    void set(std::chrono::microseconds first_due, std::chrono::milliseconds period);
    // Runs the callback at once on the timer's thread (once for any number
    // of calls before it runs), then keeps to the period.
    void fire_now();
    void close();

private:
    void run(std::chrono::microseconds first_due, std::chrono::milliseconds period);

    std::function<void()> callback_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool closing_ = false;
    bool fire_ = false;
    std::thread thread_;
};

}  // namespace cloudapi::platform
