#include "service/main_funcs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/account_startup.hpp"
#include "accounts/quilmar_client.hpp"
#include "storages/aliyundrive_open/restore.hpp"
#include "storages/api115_open/restore.hpp"
#include "storages/api115/restore.hpp"
#include "storages/api123/restore.hpp"
#include "storages/api189/restore.hpp"
#include "storages/webdav/restore.hpp"
#include "storages/apilocalfile/restore.hpp"
#include "storages/unsupported/unsupported_accounts.hpp"
#include "jobs/backup/manager.hpp"
#include "settings/config.hpp"
#include "kit/data_dir.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "transfers/download/reaper.hpp"
#include "service/change_dispatcher.hpp"
#include "service/data_folder_lock.hpp"
#include "kit/private_files.hpp"
#include "service/shutdown.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/virtual_file_system.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "storages/file_tree_links.hpp"
#include "kit/env_tunables.hpp"
#include "kit/exit_at_once.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/grpc_web.hpp"
#include "grpc_server/handlers/api_service.hpp"
#include "grpc_server/shutdown_hook.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"
#include "kit/logging/logging.hpp"
#include "drives/mount_manager.hpp"
#include "storages/open_platform_user_agent.hpp"
#include "platform/child_process.hpp"
#include "settings/log_levels.hpp"
#include "settings/system_settings.hpp"
#include "jobs/system_task_control.hpp"
#include "grpc_server/access/token_store.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/code_pages.hpp"
#include "kit/command_line.hpp"
#include "kit/runtime.hpp"
#include "web/start_up_gate.hpp"
#include "web/web_server.hpp"
#include "web/file_stream.hpp"
#include "web/loopback_or_token.hpp"
#include "web/dav_share/dav_route.hpp"
#include "webhooks/webhook_notifiers.hpp"
#include "service/log_target.hpp"

namespace cloudapi::service {

using storages::link_file_tree;

using accounts::install_account_services;
using accounts::quilmar_client;
using accounts::restore_account_at_startup;
using accounts::start_account_tasks;
using cache::dir_cache::init_dir_cache;
using drives::load_and_auto_mount;
using grpc_server::access::token_store;
using jobs::run_system_task_cleaner;
using kit::Task;
using kit::VoidResult;
using kit::backup_runtime;
using kit::enable_run_after_start;
using kit::exit_at_once;
using kit::fail;
using kit::get_version;
using kit::is_stop_requested;
using kit::kExitFatal;
using kit::main_runtime;
using kit::set_data_dir;
using kit::get_startup_status;
using kit::set_startup_status;
using kit::spawn_blocking;
using kit::split_at_unicode_whitespace;
using kit::start_mapping_code_pages;
using kit::transfer_runtime;
using kit::logging::flush_logging;
using kit::logging::init_logging;
using settings::config_file;
using settings::get_system_settings;
using settings::load_config;
using settings::load_system_settings;
using settings::settings_log_levels;
using storages::compose_user_agent;
using storages::set_aliyundrive_user_agent;
using transfers::download::start_downloader_tasks;
using transfers::queue::run_upload_queue;
using transfers::queue::transfer_queue;
using vfs::get_file_system;
using transfers::queue::install_upload_hand_off;
using vfs::fs::settle_set_aside_leftovers;
using web::ListenerTask;
using web::WebHandlers;
using web::start_web_server;

namespace asio = boost::asio;

namespace {

constexpr auto kInitRetryPause = std::chrono::seconds(2);
constexpr auto kServePeriod = std::chrono::milliseconds(500);

Task<void> pause_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void print_line(std::string_view text) { std::cout << text << std::endl; }

// Set once an initialisation attempt has read the saved sign-in.
std::atomic<bool> sign_in_state_known{false};

// Tokens issued to a signed-in user end when the device is found signed
// out. A start stopped before any attempt read the saved sign-in knows
// nothing of it and leaves the tokens alone: their user may well be signed
// in still. The revocation rewrites "token.db": file work, off the runtime.
Task<void> revoke_tokens_when_signed_out() {
    if (sign_in_state_known && !quilmar_client().is_logged_in()) {
        // The issued tokens only: the stream tokens of saved playlists, like
        // the device token they were fetched with, outlive a restart.
        co_await spawn_blocking([] { token_store().revoke_all_tokens(); });
    }
}

// Watches the listener tasks until a stop is requested. A finished listener
// is reported and dropped; with none left the web front is gone and the
// process ends at once with 126, for the supervisor to start it anew. The
// last line names every address that failed and why.
Task<VoidResult> serve_until_stopped(std::vector<ListenerTask> listeners) {
    std::vector<std::string> reasons;
    for (;;) {
        if (is_stop_requested()) {
            // Dropping the handles leaves the listeners serving until the
            // process ends.
            co_return VoidResult{};
        }
        std::vector<ListenerTask> running;
        for (auto& listener : listeners) {
            if (!listener.is_finished()) {
                running.push_back(std::move(listener));
                continue;
            }
            auto outcome = co_await listener.join();
            if (!outcome) {
                TV_WARN(kTarget, "http server error {}", outcome.error().message);
                reasons.push_back(outcome.error().message);
            } else if (!*outcome) {
                TV_WARN(kTarget, "http server error {}", outcome->error().diagnostic());
                // A bind error names its address.
                reasons.push_back(outcome->error().display());
            }
        }
        listeners = std::move(running);
        if (listeners.empty()) {
            TV_ERROR(kTarget, "http server cannot start, exit! {}", fmt::join(reasons, "; "));
            flush_logging();
            std::cout.flush();
            exit_at_once(kExitFatal);
        }
        co_await pause_for(kServePeriod);
    }
}

}  // namespace

WebHandlers web_handlers(std::shared_ptr<const grpc_server::Service> api_service) {
    WebHandlers handlers;
    handlers.api = grpc_server::api_handler(std::move(api_service));
    handlers.dav = web::once_started(web::dav_share::dav_route());
    // Streams serve every account's files: off the loopback interface they
    // need an API token, as the log files do, or a playlist's stream token.
    handlers.static_stream =
        web::once_started(web::loopback_or_token(web::serve_static_stream, web::stream_token_opens));
    return handlers;
}

Task<VoidResult> initialize_system() {
    auto loaded = co_await spawn_blocking([] { return load_system_settings(); });
    if (!loaded) {
        co_return loaded;
    }
    // The directory cache (with the file properties) is ready before the
    // accounts come back, so that their folders and the uploads the queue
    // revives meet the saved listings and the folders' own properties. It
    // opens its database once; a later attempt after a failed restore finds
    // it ready.
    static bool dir_cache_ready = false;
    if (!dir_cache_ready) {
        co_await init_dir_cache();
        dir_cache_ready = true;
    }
    auto restored = co_await restore_account_at_startup();
    // Whatever the outcome, the saved sign-in has now been read: whether
    // the device is signed in is known from here on.
    sign_in_state_known = true;
    if (!restored) {
        co_return restored;
    }
    start_account_tasks();
    start_downloader_tasks();
    install_upload_hand_off();
    transfer_runtime().spawn(run_upload_queue(transfer_queue()));
    // The cleaner of cancelled folder-copy tasks.
    run_system_task_cleaner();
    backup_runtime().spawn(jobs::backup::init_backup_manager());
    // Then the heartbeat socket with its receiver and sender; a socket that
    // cannot be opened is logged and never fails the attempt.
    accounts::heartbeat::start_heartbeat_client();
    register_change_listener();
    // Entries a rename set aside before a crash get their names back, or go.
    main_runtime().spawn(settle_set_aside_leftovers(*get_file_system()));
    co_return VoidResult{};
}

// Said once the settings' log levels apply: the data folder narrowed by
// the lock, and folder settings outside it that others may read (the user
// made them; their modes stay).
void report_folder_modes() {
    if (const auto mode = data_folder_narrowed_from()) {
        TV_INFO(kTarget, "the data folder {} was open to other users (mode {:04o}); narrowed to 0700",
                kit::get_data_dir().string(), *mode);
    }
    const auto settings = settings::get_system_settings();
    std::error_code ec;
    const auto data = std::filesystem::weakly_canonical(kit::get_data_dir(), ec);
    for (const auto& [name, folder] : {std::pair<const char*, std::filesystem::path>{"temp_file_location",
                                                                                     settings.temp_file_location},
                                       {"dir_cache_db_location", settings.dir_cache_persistence_location}}) {
        const auto resolved = std::filesystem::weakly_canonical(folder, ec);
        const auto [end, rest] = std::mismatch(data.begin(), data.end(), resolved.begin(), resolved.end());
        if (!ec && end != data.end()) kit::warn_if_readable_by_others(kTarget, name, resolved);
    }
}

void run_command_after_start() {
    if (!enable_run_after_start()) {
        return;
    }
    auto command = get_system_settings().run_after_start;
    if (!command) {
        return;
    }
    auto pieces = split_at_unicode_whitespace(*command);
    if (pieces.empty()) {
        return;
    }
    platform::SpawnOptions options{.program = pieces.front(),
                                   .args = {pieces.begin() + 1, pieces.end()}};
    auto child = platform::spawn_process(options);
    if (!child) {
        return;
    }
    // The child is left running; a detached wait only reaps it when it ends,
    // so that it never lingers as a zombie.
    asio::co_spawn(
        main_runtime().executor(),
        [c = std::make_shared<platform::ChildProcess>(std::move(*child))]() -> Task<void> {
            (void)co_await platform::wait_for_exit(*c);
        },
        asio::detached);
}

Task<VoidResult> start_system(std::optional<std::string> working_dir, bool init_logging_now) {
    link_file_tree();
    // While the service starts, so that its first requests find their code
    // mapped.
    start_mapping_code_pages();
    if (working_dir && !working_dir->empty()) {
        set_data_dir(*working_dir);
        print_line("start system with working dir: " + *working_dir);
    }
    if (init_logging_now) {
        // The serving process does not go on without its log sinks.
        kit::logging::set_level_sources(settings_log_levels());
        if (auto logging = init_logging(); !logging) {
            co_return logging;
        }
    }
    if (auto config = co_await spawn_blocking([] { return load_config(); }); !config) {
        co_return config;
    }
    TV_INFO(kTarget, "config loaded");

    set_aliyundrive_user_agent(compose_user_agent(get_version()));
    install_account_services();
    storages::apilocalfile::register_local_fs_account_builder();
    storages::api123::register_cloud123_account_builder();
    storages::webdav::register_webdav_account_builder();
    storages::api189::register_189_account_builder();
    storages::api115_open::register_115open_account_builder();
    storages::api115::register_115_account_builder();
    storages::aliyundrive_open::register_aliyundrive_account_builder();
    storages::unsupported::register_unsupported_account_builders();

    grpc_server::set_shutdown_hook(shutdown_system);
    auto front = co_await start_web_server(config_file(), web_handlers(grpc_server::handlers::build_api_service()));
    if (!front) {
        co_return fail(front.error());
    }
    if (front->bound == 0) {
        // Not one address could be bound: the process ends here, before the
        // initialisation has started anything or said it is ready.
        co_return co_await serve_until_stopped(std::move(front->listeners));
    }

    bool initialized = false;
    while (!is_stop_requested()) {
        print_line("system initializing...");
        auto attempt = co_await initialize_system();
        if (attempt) {
            // No longer failed; ready once the mount points are back too.
            if (get_startup_status().failed) set_startup_status(false, false, std::nullopt);
            initialized = true;
            break;
        }
        TV_ERROR(kTarget, "initialize system error {}", attempt.error().diagnostic());
        set_startup_status(false, true, attempt.error().display());
        co_await pause_for(kInitRetryPause);
    }
    // Said now that the settings' log levels apply: earlier it would be
    // dropped at any level.
    report_folder_modes();
    if (const auto& replaced = token_store().replaced_empty_device_token()) {
        TV_WARN(kTarget, "{:?} was empty: a new device token was written to it", replaced->string());
    }
    co_await revoke_tokens_when_signed_out();

    // Mounting waits on the kernel: never on a runtime worker. The mount
    // events reach API subscribers once they can subscribe.
    auto auto_mounted = co_await spawn_blocking([] { return load_and_auto_mount(); });
    if (!auto_mounted.empty()) webhooks::notify_mount_events(std::move(auto_mounted));
    // Ready only now, with the accounts and the mount-point table back: a
    // restarted service that answered before would show a tree without its
    // accounts (404 for a file that is only not loaded yet) and a table
    // without its mount points. Only a start that got through says so; a
    // stop requested while the attempts failed ends without the claim.
    if (initialized) {
        set_startup_status(true, false, std::nullopt);
        print_line("system initialized!");
    }

    run_command_after_start();
    co_return co_await serve_until_stopped(std::move(front->listeners));
}

}  // namespace cloudapi::service
