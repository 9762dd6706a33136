// The shared download state of one cloud file: its download threads, read
// sessions, pending reads, block buffers, speed meters and last failure.
// One Downloader per file path lives in the registry (downloader_table.hpp)
// while the file is open or being read.
//
// Locks: each mutex guards the fields listed under it and is never held
// across a wait. When two are held, they are taken in this order: buffer,
// sessions, requests; assignment before threads, buffer and requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/cloud_api_config.hpp"
#include "transfers/download/download_error.hpp"
#include "transfers/download/download_session.hpp"
#include "transfers/download/download_thread.hpp"
#include "transfers/download/file_buffer.hpp"
#include "transfers/download/read_request.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/throttler.hpp"
#include "kit/async_event.hpp"
#include "kit/cell.hpp"

namespace cloudapi::transfers::download {

using kit::AsyncEvent;
using kit::Cell;
using kit::Clock;
using kit::Throttler;
using vfs::entry::Entry;
using vfs::provider::CloudAPIDownloaderConfig;

struct Downloader : std::enable_shared_from_this<Downloader> {
    Downloader(const Entry& file, const CloudAPIDownloaderConfig& config);
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // A copy of the file's entry, taken at creation.
    const Entry entry;
    // get_download_size of the entry at creation.
    const std::uint64_t download_size;
    // The storage's download settings, read at creation.
    const CloudAPIDownloaderConfig config;
    // Threads the first read starts: size / 2 MiB + 1, at most the
    // storage's max_download_threads.
    const std::uint8_t thread_count;

    // 1 at creation, one more per open that finds it, one less per release.
    Cell<std::int64_t> use_count{1};
    // Set once by stop_downloader.
    Cell<bool> stopped;
    // Creation, then the time of the latest read.
    Cell<Clock::SystemTime> last_access_time;
    Cell<double> ratio{1.0};
    Cell<std::optional<DownloadError>> last_download_error;
    // Set once the file's storage turned out to hold other content than
    // this Downloader was made for (another length, or no file): every read
    // of it ends with this, so that a handle never mixes two versions; the
    // next open of the path gets a Downloader made for the entry as it is
    // then.
    Cell<std::optional<CoreError>> other_content;

    std::mutex requests_mutex;
    // Pending reads, sorted by start.
    std::vector<ReadRequestPtr> requests;

    std::mutex assignment_mutex;
    // End of the last range given out and the thread it went to.
    std::optional<std::pair<std::uint64_t, std::uint8_t>> last_assignment;

    std::mutex threads_mutex;
    bool threads_started = false;
    std::uint8_t next_thread_id = 0;
    std::map<std::uint8_t, DownloadThreadPtr> threads;

    std::mutex sessions_mutex;
    std::vector<DownloadSession> sessions;
    std::uint64_t next_session_id = 0;

    std::mutex buffer_mutex;
    FileBuffer buffer;

    // Bytes received by the threads, and bytes handed to readers.
    Throttler download_meter{0.0, 1};
    Throttler read_meter{0.0, 1};

    // Wakes idle threads: a request was queued or blocks were dropped.
    void notify_work();
    // The event the next notify_work sets.
    std::shared_ptr<AsyncEvent> work_event() const { return work_.get(); }

    // Fetches for pending reads whose reply has not come yet: read-ahead
    // waits for them, so that its transfer never holds back a reply that a
    // reader waits for (the server and the HTTP engine would serve both at
    // once). Counted up when such a range is given out (under the
    // assignment lock); request_opened counts down and wakes the waiters.
    std::atomic<int> opening_requests{0};
    void request_opened();
    // The event the next request_opened sets.
    std::shared_ptr<AsyncEvent> opened_event() const { return opened_.get(); }

    // A snapshot of the thread table.
    std::vector<DownloadThreadPtr> thread_list();
    std::size_t count_download_threads();

private:
    Cell<std::shared_ptr<AsyncEvent>> work_;
    Cell<std::shared_ptr<AsyncEvent>> opened_;
};

using DownloaderPtr = std::shared_ptr<Downloader>;

// Stops all activity: answers every pending read with an empty reply,
// stops every thread (cutting its transfer in flight), empties the thread
// table and frees the blocks. A second stop finds nothing to do.
void stop_downloader(Downloader& downloader);

// Removes one thread from the table; the last one to leave stops the
// Downloader.
void remove_download_thread(Downloader& downloader, std::uint8_t thread_id);

// The pending reads, one line each; "downloader <id>: <thread>" per thread;
// then the sessions' lines.
std::string fmt_downloader(Downloader& downloader);

}  // namespace cloudapi::transfers::download
