// Lines written by a thread of their own. Emitters hand over finished lines
// through a bounded queue and never wait for the destination: when the queue
// is full the line is dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cloudapi::kit::logging {

class LineQueue {
public:
    struct Destination {
        // Writes one line; `time` is the moment the line was handed over.
        std::function<void(std::chrono::system_clock::time_point time, std::string_view line)> write;
        // Called after each batch of lines.
        std::function<void()> flush;
        // Called, before the next batch, with the count of lines dropped
        // since the last call, when there were any.
        std::function<void(std::uint64_t dropped)> dropped;
    };

    // Starts the writer thread.
    LineQueue(Destination destination, std::size_t capacity);
    // Writes out what is queued, then stops the writer.
    ~LineQueue();

    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues a line. False when the queue was full and the line was dropped.
    bool submit(std::chrono::system_clock::time_point time, std::string line);

    // Returns once every line submitted before the call is written and
    // flushed.
    void flush();
    // As flush(), giving up after `limit`; false when it gave up.
    bool flush_for(std::chrono::milliseconds limit);

    // Lines dropped so far.
    std::uint64_t dropped() const;

private:
    struct QueuedLine {
        std::chrono::system_clock::time_point time;
        std::string text;
    };

    void run();

    Destination destination_;  // called only by the writer thread
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::deque<QueuedLine> queue_;
    std::uint64_t accepted_ = 0;  // lines ever queued
    std::uint64_t written_ = 0;   // lines ever written and flushed
    std::uint64_t dropped_ = 0;   // lines ever dropped
    std::uint64_t dropped_reported_ = 0;
    bool stopping_ = false;

    std::thread writer_;
};

}  // namespace cloudapi::kit::logging
