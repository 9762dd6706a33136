/*
 * Decides when downloaders end and when their memory goes back to the system. A loop makes one
 * pass after each pause: it first deals with the retired downloaders, then walks the table,
 * collects those closed or idle too long, and stops and removes them. Across passes the loop
 * remembers whether downloads ran and whether the table was empty, and it frees the kept memory
 * only when both hold and no download thread lives. Shutdown sets the table's stop flag before it
 * stops anything, then polls the count of live threads until a deadline.
 */
#include "transfers/download/reaper.hpp"

#include <utility>
#include <vector>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transfers/download/downloader_table.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/buffer_pool.hpp"
#include "kit/huge_page_arena.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::transfers::download {

using http_client::start_http_client;
using kit::Clock;
using kit::Task;
using kit::VPath;
using kit::clock;
using kit::main_runtime;
using kit::piece_arena;
using kit::piece_buffers;
using settings::get_system_settings;

namespace {

constexpr const char* kReaperLogTarget = "entrydownloader";
constexpr std::chrono::milliseconds kPassPause{500};
constexpr std::uint64_t kClosedGraceSeconds = 2;
constexpr std::chrono::milliseconds kStopPoll{10};

// Whole seconds, rounded down: 1.9 s counts as 1. A system clock set back can put the last access
// in the future; that counts as 0, since the negative difference would turn into a huge unsigned
// number and end a downloader in use.
std::uint64_t idle_seconds(const Downloader& downloader, Clock::SystemTime now) {
    const auto last = downloader.last_access_time.get();
    if (now < last) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
}

bool has_pending_reads(Downloader& downloader) {
    std::lock_guard lock(downloader.requests_mutex);
    return !downloader.requests.empty();
}

// Stops the retired downloaders no read waits on any more (all of them once
// the service stops).
void stop_retired_downloaders(bool all) {
    // Downloaders with a read still waiting are handed back to the table, so that a later pass
    // looks at them again.
    std::vector<DownloaderPtr> still_read;
    for (auto& downloader : downloaders().take_retired()) {
        if (!all && has_pending_reads(*downloader)) {
            still_read.push_back(std::move(downloader));
        } else {
            stop_downloader(*downloader);
        }
    }
    if (!still_read.empty()) downloaders().keep_retired(std::move(still_read));
}

}  // namespace

std::size_t reap_downloaders_once() {
    stop_retired_downloaders(false);
    std::vector<std::pair<VPath, DownloaderPtr>> quitting;
    // The walk only collects; stopping and removing wait until it is over, so that this pass does
    // not change the table while walking it.
    downloaders().for_each([&](const VPath& path, const DownloaderPtr& downloader) {
        const auto now = clock().system_now();
        const std::uint64_t idle = idle_seconds(*downloader, now);
        const std::uint64_t limit = get_system_settings().read_downloader_timeout_secs;
        const std::int64_t uses = downloader->use_count.get();
        // The grace period is over at 2 whole seconds, but the idle limit must be exceeded: with a
        // limit of 60, a downloader still open goes at 61 s, not at 60. A use count below zero
        // counts as closed too.
        const bool closed = uses <= 0 && idle >= kClosedGraceSeconds;
        const bool idle_open = limit != 0 && idle > limit && !has_pending_reads(*downloader);
        if (closed || idle_open) quitting.emplace_back(path, downloader);
    });
    std::size_t removed = 0;
    for (auto& [path, downloader] : quitting) {
        const std::string text = downloader->entry.get_path();
        // The count is read again here only to choose the log line; the downloader is stopped
        // either way.
        if (downloader->use_count.get() > 0) {
            TV_INFO(kReaperLogTarget, "quit {} with longtime idle", text);
        } else {
            TV_DEBUG(kReaperLogTarget, "quit {} with usecount == 0", text);
        }
        stop_downloader(*downloader);
        // The path may lead to another downloader by now, so the removal names this very one, and
        // only a removal that took place is counted.
        if (downloaders().remove_if_same(path, downloader)) ++removed;
    }
    return removed;
}

void release_idle_download_memory() {
    piece_buffers().release_all();
    piece_arena().release_idle();
    // The transfers' and the reads' heap memory, freed on the engine and
    // runtime threads, stays in those threads' arenas otherwise.
    ::malloc_trim(0);
}

Task<void> reap_downloaders() {
    // Whether a download ran since the memory was last given back, and
    // whether the table was empty at the previous pass.
    bool downloads_ran = false;
    bool was_empty = false;
    for (;;) {
        if (downloaders().stop_requested()) co_return;
        co_await clock().sleep(kPassPause);
        reap_downloaders_once();
        const bool empty = downloaders().size() == 0;
        if (!empty) downloads_ran = true;
        // A whole pass after the last download went, its threads and
        // transfers have ended and handed their buffers back.
        if (downloads_ran && empty && was_empty && live_download_threads() == 0) {
            // Cleared so that the memory is released once after a spell of downloads, not at each
            // empty pass that follows.
            downloads_ran = false;
            // Trimming the heap can take a while, so it runs as blocking work while only this loop
            // waits for it.
            co_await main_runtime().spawn_blocking([] { release_idle_download_memory(); });
        }
        was_empty = empty;
    }
}

namespace {

// The first download's pieces then land on memory the kernel has already
// backed (see HugePageArena::reserve_slabs).
Task<void> reserve_piece_memory() {
    co_await main_runtime().spawn_blocking([] { piece_arena().reserve_slabs(1); });
}

}  // namespace

void start_downloader_tasks() {
    start_http_client();
    main_runtime().spawn(reserve_piece_memory());
    boost::asio::co_spawn(main_runtime().executor(), reap_downloaders(), boost::asio::detached);
}

Task<void> stop_downloader_tasks(std::chrono::milliseconds limit) {
    // Set first, so that no new download thread starts while the downloaders below are gathered
    // and stopped.
    downloaders().set_stop();
    std::vector<DownloaderPtr> registered;
    downloaders().for_each(
        [&](const VPath&, const DownloaderPtr& downloader) { registered.push_back(downloader); });
    for (const auto& downloader : registered) stop_downloader(*downloader);
    stop_retired_downloaders(true);
    const auto deadline = clock().now() + limit;
    // With a limit of 0 and a thread still running, this warns and returns without sleeping once.
    while (live_download_threads() > 0) {
        if (clock().now() >= deadline) {
            TV_WARN(kReaperLogTarget, "{} download threads still run at shutdown", live_download_threads());
            co_return;
        }
        co_await clock().sleep(kStopPoll);
    }
}

}  // namespace cloudapi::transfers::download
