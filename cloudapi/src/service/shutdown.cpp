#include "service/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/account_status.hpp"
#include "accounts/quilmar_client.hpp"
#include "jobs/backup/manager.hpp"
#include "transfers/download/reaper.hpp"
#include "cache/file_properties.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"
#include "vfs/fs/push_stream.hpp"
#include "kit/exit_at_once.hpp"
#include "kit/logging/logging.hpp"
#include "grpc_server/access/token_store.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/runtime.hpp"
#include "webhooks/webhook_manager.hpp"
#include "webhooks/webhook_notifiers.hpp"
#include "webhooks/webhook_sender.hpp"
#include "service/log_target.hpp"

namespace cloudapi::service {

using accounts::logout_from_account_service;
using accounts::quilmar_client;
using cache::file_properties;
using drives::MountPointEvent;
using drives::unmount_all_drives;
using grpc_server::access::token_store;
using kit::Task;
using kit::VoidResult;
using kit::exit_at_once;
using kit::spawn_blocking;
using kit::logging::flush_logging;
using transfers::download::stop_downloader_tasks;
using transfers::queue::transfer_queue;
using vfs::fs::MountNotice;
using vfs::fs::broadcast_push_message;

namespace asio = boost::asio;

namespace {


// Download threads end within moments of their stop: their transfers are
// cut, not finished.
constexpr std::chrono::seconds kDownloadStopLimit{5};

std::atomic<bool> shutdown_running{false};

void note_failure(VoidResult& first, VoidResult outcome, const char* store) {
    if (outcome) {
        return;
    }
    TV_ERROR(kTarget, "saving the {} failed: {}", store, outcome.error().diagnostic());
    if (first) {
        first = std::move(outcome);
    }
}

// Holds the calling task while another caller's shutdown ends the process.
Task<void> wait_for_the_end() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

Task<void> stop_background_services() {
    // The heartbeat stops first: nothing announces this device any more.
    accounts::heartbeat::stop_heartbeat();
    // Downloads and their read-ahead end next: they run on the shared
    // runtime and answer reads of the drives, whose runtimes the unmount
    // destroys, and they reach the accounts of the registry.
    co_await stop_downloader_tasks(kDownloadStopLimit);
    transfer_queue().request_stop();
    jobs::backup::stop_backups();
}

Task<std::vector<MountPointEvent>> unmount_and_announce_drives() {
    // Unmounting waits for the kernel to drain the drives' requests.
    auto events = co_await spawn_blocking([] { return unmount_all_drives(); });
    for (const MountPointEvent& event : events) {
        broadcast_push_message(
            MountNotice{event.action, event.mount_point, event.status, event.reason});
    }
    // The notifier always hears of the unmount, also of none; an empty list
    // makes no webhook request.
    webhooks::notify_mount_events(events);
    co_return events;
}

Task<VoidResult> flush_stores() {
    // Each store writes its changes at once; what a failed write left in
    // memory only gets its last chance here, since the process ends without
    // running any destructor.
    auto flush = [] {
        VoidResult first;
        note_failure(first, transfer_queue().dump_upload_db(), "upload queue");
        note_failure(first, file_properties().flush(), "file properties");
        note_failure(first, token_store().flush(), "api tokens");
        return first;
    };
    co_return co_await spawn_blocking(flush);
}

Task<void> shutdown_system(int exit_code) {
    if (shutdown_running.exchange(true)) {
        co_await wait_for_the_end();
    }
    co_await stop_background_services();
    // The stores are written before the sign-out, whose requests may take
    // long enough for the supervisor's grace to run out, and once more
    // below for what the unmount's last writes changed.
    (void)co_await flush_stores();
    co_await logout_from_account_service(quilmar_client());
    (void)co_await unmount_and_announce_drives();
    // The unmount requests just queued get about a second to go out.
    TV_INFO(kTarget, "all mountpoints unmounted, wait for webhook to complete for 1000ms");
    co_await webhooks::wait_webhook_queue(webhooks::webhook_manager());
    (void)co_await flush_stores();
    TV_INFO(kTarget, "system disposed, bye bye!");
    flush_logging();
    std::cout.flush();
    // Runtime threads are still running: end without running static
    // destructors underneath them. Every store is written above.
    exit_at_once(exit_code);
}

}  // namespace cloudapi::service
