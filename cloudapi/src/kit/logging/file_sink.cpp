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

FileSink::FileSink(DailyLogFile file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), writer_([this] { run(); }) {}

FileSink::~FileSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    writer_.join();
}

bool FileSink::submit(std::chrono::system_clock::time_point time, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_)
            return false;
        queue_.push_back({time, std::move(line)});
        ++accepted_;
    }
    work_ready_.notify_one();
    return true;
}

void FileSink::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    work_done_.wait(lock, [&] { return written_ >= target; });
}

void FileSink::run() {
    std::deque<QueuedLine> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping with nothing left
        batch.swap(queue_);
        lock.unlock();
        for (const auto& line : batch)
            file_.write(line.time, line.text);
        file_.flush();
        const auto count = batch.size();
        batch.clear();
        lock.lock();
        written_ += count;
        work_done_.notify_all();
    }
}

}  // namespace cloudapi::kit::logging
