// A log file written by its own thread. Emitters hand over finished lines
// through a bounded queue and never wait for file I/O: when the queue is full
// the line is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "kit/logging/daily_file.hpp"
#include "kit/logging/line_queue.hpp"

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
    FileSink(DailyLogFile file, std::size_t capacity);

    DailyLogFile file_;  // touched only by the queue's writer thread
    LineQueue queue_;    // after file_: stops writing before the file closes
};

}  // namespace cloudapi::kit::logging
