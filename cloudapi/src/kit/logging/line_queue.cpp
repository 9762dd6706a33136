/*
 * Moves lines from emitting threads to one writer thread. submit() and the flushes meet run()
 * under one mutex: run() takes the whole queue, works on it unlocked, then raises written_ and
 * wakes the waiters. Since accepted_ and written_ only grow, a flush is a wait for written_ to
 * reach a noted value.
 */
#include "kit/logging/line_queue.hpp"

#include <utility>

namespace cloudapi::kit::logging {

// writer_ is the last member, so run() starts with the others already built.
LineQueue::LineQueue(Destination destination, std::size_t capacity)
    : destination_(std::move(destination)), capacity_(capacity), writer_([this] { run(); }) {}

LineQueue::~LineQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    writer_.join();
}

bool LineQueue::submit(std::chrono::system_clock::time_point time, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back({time, std::move(line)});
        ++accepted_;
    }
    work_ready_.notify_one();
    return true;
}

void LineQueue::flush() {
    std::unique_lock lock(mutex_);
    // With 7 lines accepted and 5 written, the wait ends once written_ is at least 7, however many
    // lines are queued later.
    const std::uint64_t target = accepted_;
    work_done_.wait(lock, [&] { return written_ >= target; });
}

bool LineQueue::flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    return work_done_.wait_for(lock, limit, [&] { return written_ >= target; });
}

std::uint64_t LineQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LineQueue::run() {
    std::deque<QueuedLine> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping with nothing left
        // Swapping empties the queue at once, so emitters have the full capacity again while the
        // batch is written.
        batch.swap(queue_);
        const std::uint64_t newly_dropped = dropped_ - dropped_reported_;
        dropped_reported_ = dropped_;
        lock.unlock();
        if (newly_dropped > 0 && destination_.dropped)
            destination_.dropped(newly_dropped);
        for (const auto& line : batch)
            destination_.write(line.time, line.text);
        if (destination_.flush)
            destination_.flush();
        const auto count = batch.size();
        batch.clear();
        lock.lock();
        // Raised only after the destination's flush, so a waiter in flush() does not return before
        // it.
        written_ += count;
        work_done_.notify_all();
    }
}

}  // namespace cloudapi::kit::logging
