/*
 * Joins a daily log file to a queue whose writer thread does the file I/O. open() reports a failed
 * first open before that thread exists; afterwards submit() only queues and flush() waits for the
 * writer.
 */
#include "kit/logging/file_sink.hpp"

namespace cloudapi::kit::logging {

Result<std::unique_ptr<FileSink>> FileSink::open(std::filesystem::path folder, std::string prefix,
                                                 std::chrono::system_clock::time_point now,
                                                 std::size_t capacity) {
    auto file = DailyLogFile::open(std::move(folder), std::move(prefix), now);
    if (!file)
        return std::unexpected(std::move(file.error()));
    return std::unique_ptr<FileSink>(new FileSink(std::move(*file), capacity));
}

// The callbacks hold this, so the sink must stay at one address. file_ has to be built before
// queue_ because the queue's thread starts in its constructor.
FileSink::FileSink(DailyLogFile file, std::size_t capacity)
    : file_(std::move(file)),
      queue_({.write = [this](std::chrono::system_clock::time_point time,
                              std::string_view line) { file_.write(time, line); },
              .flush = [this] { file_.flush(); },
              .dropped = {}},
             capacity) {}

FileSink::~FileSink() = default;

bool FileSink::submit(std::chrono::system_clock::time_point time, std::string line) {
    return queue_.submit(time, std::move(line));
}

void FileSink::flush() { queue_.flush(); }

}  // namespace cloudapi::kit::logging
