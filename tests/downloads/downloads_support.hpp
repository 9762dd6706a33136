// Shared by the download tests: tunables small enough for quick tests (set
// before anything reads them), a Downloader over a scripted file without
// running threads, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "transfers/download/downloader.hpp"
#include "entry/entry_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::download::DownloadThread;
using cloudapi::transfers::download::Downloader;
using cloudapi::transfers::download::DownloaderPtr;
using cloudapi::transfers::download::ReadRequest;
using cloudapi::transfers::download::ReadRequestPtr;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

// Reads wait 2 s at most per try; a ranged request is tried twice.
inline const bool kQuickDownloadTunables = [] {
    ::setenv("READ_FILE_TIMEOUT_SEC", "2", 1);
    ::setenv("DOWNLOAD_FILE_RETRY_TIMES", "2", 1);
    return true;
}();

// Polls `done` every 10 ms for up to `limit`; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A Downloader of a file of `size` bytes whose threads are made but never
// started.
struct IdleDownloader {
    IdleDownloader(std::uint64_t size, CloudAPIDownloaderConfig config, std::uint8_t threads) {
        EntryAttr attr = EntryAttr::make("f", "f.bin", FileType::RegularFile);
        attr.size = size;
        entry = std::make_shared<Entry>(Entry::make(std::move(attr), *storage));
        downloader = std::make_shared<Downloader>(*entry, config);
        for (std::uint8_t id = 0; id < threads; ++id) {
            auto thread = std::make_shared<DownloadThread>(
                downloader, id, config.min_read_length_kb * 1024,
                std::min<std::uint64_t>(config.max_buffer_pool_size_mb * 1048576 / config.max_download_threads,
                                        32ull << 20));
            downloader->threads.emplace(id, thread);
        }
        downloader->threads_started = true;
    }
    ~IdleDownloader() { stop_downloader(*downloader); }

    DownloadThread& thread(std::uint8_t id) { return *downloader->threads.at(id); }

    // Queues a pending read, kept sorted by start.
    ReadRequestPtr queue(std::uint64_t start, std::uint64_t size, std::uint64_t session) {
        auto& room = reply_buffers.emplace_back(static_cast<std::size_t>(size));
        auto request = std::make_shared<ReadRequest>(start, size, session, room.data());
        auto& list = downloader->requests;
        list.insert(std::upper_bound(list.begin(), list.end(), start,
                                     [](std::uint64_t s, const ReadRequestPtr& r) { return s < r->start; }),
                    request);
        return request;
    }

    // The destinations of the queued reads.
    std::deque<std::vector<std::uint8_t>> reply_buffers;
    std::shared_ptr<ScriptedUrlProvider::Script> script = std::make_shared<ScriptedUrlProvider::Script>();
    std::shared_ptr<ScriptedUrlProvider> storage = std::make_shared<ScriptedUrlProvider>(script);
    EntryPtr entry;
    DownloaderPtr downloader;
};

}  // namespace cloudapi::testing
