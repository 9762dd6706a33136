// A log file written by its own thread. Emitters hand over finished lines
// through a bounded queue and never wait for file I/O: when the queue is full
// the line is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/core_error.hpp"
#include "kit/logging/daily_file.hpp"

namespace cloudapi::kit::logging {

inline constexpr std::size_t kLogQueueCapacity = 128000;

class FileSink {
public:
    // Opens the first file (see DailyLogFile::open) and starts the writer.
    static Result<std::unique_ptr<FileSink>> open(std::filesystem::path folder, std::string prefix,
                                                  std::chrono::system_clock::time_point now,
                                                  std::size_t capacity = kLogQueueCapacity);

    // Writes out what is queued, then stops the writer.
    ~FileSink();

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Queues a line for the file of `time`'s UTC day. False when the queue
    // was full and the line was dropped.
    bool submit(std::chrono::system_clock::time_point time, std::string line);

    // Returns once every line submitted before the call is written and flushed.
    void flush();

private:
    struct QueuedLine {
        std::chrono::system_clock::time_point time;
        std::string text;
    };

    FileSink(DailyLogFile file, std::size_t capacity);
    void run();

    DailyLogFile file_;  // touched only by the writer thread
    const std::size_t capacity_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::deque<QueuedLine> queue_;
    std::uint64_t accepted_ = 0;  // lines ever queued
    std::uint64_t written_ = 0;   // lines ever written and flushed
    bool stopping_ = false;

    std::thread writer_;
};

}  // namespace cloudapi::kit::logging
