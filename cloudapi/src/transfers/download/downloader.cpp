/*
 * Sets up, signals and tears down the shared download state of a file. Waiters hold an event taken
 * from a cell; a signal puts a fresh event in the cell and sets the old one, so each event fires
 * for one signal. Stopping answers the pending reads, stops and drops the threads, then frees the
 * blocks, and it also runs when the table is found empty after a thread leaves. Locks are held
 * just long enough to copy or swap data out.
 */
#include "transfers/download/downloader.hpp"

#include <algorithm>
#include <utility>

namespace cloudapi::transfers::download {

using kit::AsyncEvent;
using kit::Cell;
using kit::clock;
using vfs::entry::Entry;
using vfs::provider::CloudAPIDownloaderConfig;

namespace {

constexpr std::uint64_t kBytesPerThread = 2097152;

std::uint8_t threads_for(std::uint64_t size, std::uint8_t max_threads) {
    // 5 MiB gives 5242880 / 2097152 + 1 = 3 threads, and an empty file gives 1 if the maximum
    // allows it. The cap is applied in 64 bits, before the narrowing cast could wrap a large
    // count.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(size / kBytesPerThread + 1, max_threads));
}

std::uint64_t pool_bytes(const CloudAPIDownloaderConfig& config) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(config.max_buffer_pool_size_mb, std::uint64_t{1048576}, &out)) {
        return UINT64_MAX;
    }
    return out;
}

// Sets the cell's event after putting a fresh one in its place, in one step:
// with a read and a later write, two signals at once could both set the
// same old event while a waiter took the first fresh one, which the second
// then replaced unset, so that no later signal would ever reach it.
void fire(Cell<std::shared_ptr<AsyncEvent>>& cell) {
    auto fresh = std::make_shared<AsyncEvent>();
    auto previous = cell.with_write([&](std::shared_ptr<AsyncEvent>& event) {
        return std::exchange(event, std::move(fresh));
    });
    // Set only after the swap, so that a woken waiter asking for the next event gets the fresh
    // one.
    previous->set();
}

}  // namespace

Downloader::Downloader(const Entry& file, const CloudAPIDownloaderConfig& settings)
    : entry(file),
      download_size(file.get_download_size()),
      config(settings),
      thread_count(threads_for(download_size, settings.max_download_threads)),
      last_access_time(clock().system_now()),
      work_(std::make_shared<AsyncEvent>()),
      opened_(std::make_shared<AsyncEvent>()) {
    buffer.file_size = download_size;
    buffer.max_bytes = pool_bytes(settings);
    // Read-ahead pauses once the held bytes exceed this, here the full pool size.
    buffer.evict_threshold = buffer.max_bytes;
}

void Downloader::notify_work() { fire(work_); }

void Downloader::request_opened() {
    // Counted down before the signal, so that the woken waiters see the new count.
    opening_requests.fetch_sub(1);
    fire(opened_);
}

std::vector<DownloadThreadPtr> Downloader::thread_list() {
    std::lock_guard lock(threads_mutex);
    std::vector<DownloadThreadPtr> out;
    out.reserve(threads.size());
    // Copied pointers keep the threads alive, so the caller can signal them without the lock even
    // while they leave the table.
    for (const auto& [id, thread] : threads) out.push_back(thread);
    return out;
}

std::size_t Downloader::count_download_threads() {
    std::lock_guard lock(threads_mutex);
    return threads.size();
}

void stop_downloader(Downloader& downloader) {
    // Must come before the threads lock is taken: start_download_threads checks this mark under
    // that lock, so its threads are either in the table below or never started.
    downloader.stopped.set(true);
    std::vector<ReadRequestPtr> pending;
    {
        std::lock_guard lock(downloader.requests_mutex);
        // Taken out in one step, so that the requests are answered without the lock held.
        pending.swap(downloader.requests);
    }
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) (*it)->answer(0);
    std::map<std::uint8_t, DownloadThreadPtr> taken;
    {
        std::lock_guard lock(downloader.threads_mutex);
        for (auto& [id, thread] : downloader.threads) thread->request_stop();
        // The references move to a local map, so that none is released while the lock is held.
        taken.swap(downloader.threads);
    }
    {
        std::lock_guard lock(downloader.buffer_mutex);
        downloader.buffer.blocks.clear();
        // The byte count must drop with the blocks, since read-ahead is decided by it.
        downloader.buffer.used_bytes = 0;
    }
    // Idle threads wait for work and would not otherwise notice the stop.
    downloader.notify_work();
}

void remove_download_thread(Downloader& downloader, std::uint8_t thread_id) {
    DownloadThreadPtr removed;
    bool empty = false;
    {
        std::lock_guard lock(downloader.threads_mutex);
        if (const auto it = downloader.threads.find(thread_id); it != downloader.threads.end()) {
            // Moved out so that a last reference is released after the lock, not under it.
            removed = std::move(it->second);
            downloader.threads.erase(it);
        }
        empty = downloader.threads.empty();
    }
    // Called outside the block above because stop_downloader locks threads_mutex itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (empty) stop_downloader(downloader);
}

std::string fmt_downloader(Downloader& downloader) {
    std::string out;
    std::vector<ReadRequestPtr> pending;
    {
        std::lock_guard lock(downloader.requests_mutex);
        // Works on copies, so that the text is built without holding up readers and threads that
        // need these locks.
        pending = downloader.requests;
    }
    for (const auto& request : pending) out += fmt_read_request(*request) + "\n";
    std::vector<std::pair<std::uint8_t, DownloadThreadPtr>> threads;
    {
        std::lock_guard lock(downloader.threads_mutex);
        threads.assign(downloader.threads.begin(), downloader.threads.end());
    }
    for (const auto& [id, thread] : threads) {
        out += "downloader " + std::to_string(id) + ": " + fmt_download_thread(*thread) + "\n";
    }
    std::lock_guard lock(downloader.sessions_mutex);
    out += fmt_download_sessions(downloader.sessions);
    return out;
}

}  // namespace cloudapi::transfers::download
