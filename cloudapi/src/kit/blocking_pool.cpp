/*
 * Runs blocking jobs on threads started on demand. submit puts a job at the back of the queue and
 * starts or wakes a thread, and each thread loops in work, taking jobs from the front. One mutex
 * guards the queue, the threads, the idle count and the stop flag; jobs are called with it
 * released, so they may submit more.
 */
#include "kit/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace cloudapi::kit {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job(false);
        return;
    }
    jobs_.push_back(std::move(job));
    // Each idle thread takes one queued job; a job beyond them gets a new
    // thread while the limit allows.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
            // Linux refuses thread names longer than 15 characters.
            std::string thread_name = name_.substr(0, 15);
            ::pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
            return;
        } catch (const std::system_error&) {
            // No new thread: the job waits for a running one, if any.
            if (threads_.empty()) {
                // The lock has been held since the push, so the last job is still the one just
                // submitted.
                Job unrun = std::move(jobs_.back());
                jobs_.pop_back();
                lock.unlock();
                unrun(false);
                return;
            }
        }
    }
    wake_.notify_one();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        // Tested before the queue is read: shutdown has emptied it, and front() needs an element.
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(true);
        // Destroys what the job captured before the lock is taken again, so a destructor that
        // calls the pool cannot deadlock.
        job = nullptr;
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Taken out under the lock but joined without it, because the threads need the mutex to
        // leave work. A second call finds nothing left to join.
        threads.swap(threads_);
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    for (auto& job : dropped) job(false);
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace cloudapi::kit
