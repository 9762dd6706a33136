// Threads for calls that block (file system work and the like), kept off the
// runtime's worker threads.
//
// boost::asio::thread_pool has a fixed size, and a fixed pool large enough
// for the worst case (512 threads per runtime, three runtimes) would start
// some 1500 idle threads. This pool instead starts a thread when a job finds
// no idle one, up to `max_threads`, and keeps its threads until shutdown, so
// it grows to the largest burst seen and a burst is paid for once. Beyond
// the limit, jobs wait in FIFO order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudapi::kit {

class BlockingPool {
public:
    // Called once: with true on a pool thread to do its work, or with false
    // when the pool cannot run it (shut down, or no thread could be started),
    // so that whoever waits for it learns so.
    using Job = std::move_only_function<void(bool run)>;

    BlockingPool(std::string name, std::size_t max_threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues `job`, or calls job(false) at once when the pool cannot run it.
    void submit(Job job);
    // Runs no further jobs, waits for the running ones and calls the queued
    // ones with false. A call from one of the pool's own threads leaves that
    // thread to end by itself.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t max_threads() const { return max_threads_; }

private:
    void work();

    const std::string name_;
    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace cloudapi::kit
