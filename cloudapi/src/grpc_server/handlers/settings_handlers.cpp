#include "grpc_server/handlers/settings_handlers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "accounts/quilmar_client.hpp"
#include "accounts/sign_in.hpp"
#include "kit/data_dir.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "drives/drive_folders.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/settings_folder_check.hpp"
#include "grpc_server/settings_message.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "tavrin.pb.h"
#include "kit/throttler.hpp"
#include "kit/runtime.hpp"
#include "kit/unicode_lower.hpp"
#include "grpc_server/log_target.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::is_account_logged_in;
using accounts::login_with_password;
using accounts::quilmar_client;
using cache::dir_cache::dir_cache;
using http_client::HttpClientPool;
using http_client::http_client_pool;
using kit::Task;
using kit::get_data_dir;
using kit::set_throttler_rate;
using kit::spawn;
using kit::spawn_blocking;
using kit::unicode_lower;
using settings::SystemSettings;
using settings::get_system_settings;
using settings::save_system_settings;
using settings::update_system_settings;

namespace {


Task<CallResult> get_system_settings_handler(CallRequest) {
    co_return reply_with(system_settings_message(get_system_settings()));
}

// What a request changed beyond plain values.
struct SettingsChange {
    bool device_name_given = false;
    std::optional<bool> persistence_now;  // set when it changed
    bool persistence_was = false;
    bool location_changed = false;
};

// The folder settings of the request that point where the service must not
// write; checked before anything changes, so a refused request changes
// nothing. A folder equal to the stored one is no change and passes: clients
// send back every field they read, and a folder stored before this check
// existed must not block every other change.
std::optional<std::string> refused_folder(const tavrin::SystemSettings& message) {
    const auto data_dir = get_data_dir();
    const SystemSettings current = get_system_settings();
    auto check = [&](std::string_view setting, const std::string& requested,
                     const std::filesystem::path& stored) -> std::optional<std::string> {
        if (std::filesystem::path(requested).native() == stored.native()) {
            return std::nullopt;
        }
        // The service's writes there would wait on the drive it serves.
        if (auto drive = drives::mounted_drive_holding(requested)) {
            return fmt::format("{} must not lie inside a drive the service mounts: {} is in the drive {}",
                               setting, requested, *drive);
        }
        return refuse_settings_folder(setting, requested, data_dir);
    };
    if (message.has_temp_file_location()) {
        if (auto refusal = check("temp_file_location", message.temp_file_location(),
                                 current.temp_file_location)) {
            return refusal;
        }
    }
    if (message.has_dir_cache_db_location()) {
        return check("dir_cache_db_location", message.dir_cache_db_location(),
                     current.dir_cache_persistence_location);
    }
    return std::nullopt;
}

SettingsChange store_settings(const tavrin::SystemSettings& message) {
    SettingsChange change;
    change.device_name_given = message.has_device_name();
    update_system_settings([&](SystemSettings& settings) {
        const bool persistence = settings.dir_cache_persistence;
        const auto location = settings.dir_cache_persistence_location;
        apply_system_settings(message, settings);
        if (message.has_upload_ignored_extensions()) {
            for (auto& extension : settings.upload_ignored_extensions) {
                extension = unicode_lower(extension);
            }
        }
        if (message.has_dir_cache_persistence() && settings.dir_cache_persistence != persistence) {
            change.persistence_was = persistence;
            change.persistence_now = settings.dir_cache_persistence;
        }
        change.location_changed =
            message.has_dir_cache_db_location() &&
            settings.dir_cache_persistence_location.native() != location.native();
    });
    return change;
}

// Both limiters follow the settings on every call, whether or not the
// request named a speed.
void apply_speed_limits() {
    const SystemSettings settings = get_system_settings();
    HttpClientPool& pool = http_client_pool();
    set_throttler_rate(pool.download_throttler(), settings.max_download_speed_kbyps * 1024.0);
    set_throttler_rate(pool.upload_throttler(), settings.max_upload_speed_kbyps * 1024.0);
}

Task<void> write_cache_to_database(bool was_on) {
    (void)co_await dir_cache().apply_persistence_change(was_on, true);
}

Task<CallResult> set_system_settings_handler(CallRequest request) {
    const auto& message = request_of<tavrin::SystemSettings>(request);
    auto check_folder = [&] { return refused_folder(message); };
    if (auto refusal = co_await spawn_blocking(std::move(check_folder))) {
        TV_WARN(kTarget, "SetSystemSettings refused: {}", *refusal);
        co_return std::unexpected(Status{StatusCode::InvalidArgument, *refusal, {}});
    }
    const SettingsChange change = store_settings(message);
    apply_speed_limits();

    // The change stands in memory either way; a file that could not be
    // written is still reported, after the remaining steps ran, so that the
    // client learns the change will not survive a restart.
    auto saved = co_await spawn_blocking([] { return save_system_settings(); });
    if (!saved) {
        TV_ERROR(kTarget, "saving systemsettings.json failed: {}", saved.error().diagnostic());
    }

    if (change.persistence_now) {
        if (*change.persistence_now) {
            // Rewriting the whole database may take long: it runs on.
            spawn(write_cache_to_database(change.persistence_was));
        } else {
            auto cleared =
                co_await dir_cache().apply_persistence_change(change.persistence_was, false);
            if (!cleared) {
                co_return failed(std::move(cleared.error()));
            }
        }
    }
    if (change.location_changed) {
        // Built now if this is its first use; a cache that exists keeps the
        // database it opened until the next start.
        (void)dir_cache();
    }
    // The new name reaches the account service with a new sign-in; without
    // one there is nobody to sign in again, and a full settings form carries
    // the name on every save.
    if (change.device_name_given && is_account_logged_in()) {
        auto signed_in = co_await login_with_password(quilmar_client());
        if (!signed_in) {
            co_return failed(std::move(signed_in.error()));
        }
        // The service learns the new name at the heartbeat's next turn.
        accounts::heartbeat::reset_heartbeat_time();
    }
    if (!saved) {
        co_return failed(std::move(saved.error()));
    }
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_settings_handlers(Service& service) {
    service.add_unary("GetSystemSettings", get_system_settings_handler);
    service.add_unary("SetSystemSettings", set_system_settings_handler);
}

}  // namespace cloudapi::grpc_server::handlers
