// One download thread of a Downloader: a task that picks a range (pending
// reads first, else read-ahead), fetches it into the block buffers and
// answers the reads it completes. Its fields are read by the other threads
// of the Downloader, by the read path and by the statistics text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/throttler.hpp"
#include "kit/async_event.hpp"
#include "kit/cell.hpp"

namespace cloudapi::transfers::download {

using kit::AsyncEvent;
using kit::Cell;
using kit::Throttler;

struct Downloader;

enum class ThreadState : std::uint8_t { Idle, RequestingData, Readahead, Error, FatalError };

std::string_view thread_state_name(ThreadState state);

struct DownloadThread {
    DownloadThread(std::shared_ptr<Downloader> owner, std::uint8_t id, std::uint64_t min_length,
                   std::uint64_t max_length);
    DownloadThread(const DownloadThread&) = delete;
    DownloadThread& operator=(const DownloadThread&) = delete;
    ~DownloadThread();

    // Ends the thread at its next check and cuts a transfer in flight.
    void request_stop();
    // Ends the current fetch (a reader gave up waiting).
    void request_interrupt();
    bool stop_requested() const { return stop_.load(); }
    // Takes the interrupt flag, clearing it.
    bool take_interrupt() { return interrupt_.exchange(false); }
    // The event a fetch in flight waits on beside its transfer: set by stop
    // and interrupt.
    std::shared_ptr<AsyncEvent> wake_event() const { return wake_.get(); }
    // A fresh wake event for the next fetch (kept set once stop is asked).
    void renew_wake_event();

    const std::shared_ptr<Downloader> downloader;
    const std::uint8_t thread_id;
    const std::uint64_t min_read_length;
    const std::uint64_t max_read_length;
    const std::uint64_t base_read_length;

    // Sessions whose requests the thread fetches for.
    Cell<std::vector<std::uint64_t>> session_ids;
    std::atomic<ThreadState> state{ThreadState::Idle};
    std::atomic<std::uint64_t> start_position;
    std::atomic<std::uint64_t> end_position{0};
    std::atomic<std::uint64_t> current_position{0};
    // Bytes received by this thread.
    Throttler meter{0.0, 1};
    // Bytes per second of the last finished fetch.
    Cell<std::optional<double>> last_speed;
    // Fetches in a row whose reply did not come (an error status, no
    // connection): the pause before the next one doubles with each.
    unsigned failed_openings = 0;

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> interrupt_{false};
    Cell<std::shared_ptr<AsyncEvent>> wake_;
};

using DownloadThreadPtr = std::shared_ptr<DownloadThread>;

// The DownloadThread objects alive in the process. A thread's task holds its
// own until the task ends, so once every Downloader is stopped (their thread
// tables emptied) this counts the download tasks still running.
std::size_t live_download_threads();

// "sp:<s> ep:<e> cp:<c> readlen: <KiB>KB stat:<state> insdlsp:<MiB/s, 2 decimals>MB/s"
std::string fmt_download_thread(const DownloadThread& thread);

}  // namespace cloudapi::transfers::download
