#include "accounts/logout.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "accounts/account_status.hpp"
#include "accounts/cloud_api_records.hpp"
#include "accounts/registry_files.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs/push_stream.hpp"
#include "vfs/fs_ops.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::accounts {

using cache::file_properties;
using kit::Task;
using kit::VPath;
using kit::spawn_blocking;
using vfs::remove_api_entry;
using vfs::fs::TextNotice;
using vfs::fs::broadcast_push_message;
using vfs::provider::clear_cloud_api_registry;
using vfs::provider::cloud_api_registry;

namespace {

constexpr const char* kLogTarget = "cloudapi::account";

// Takes every account folder out of the tree; false when a folder path
// has no name (the registry is then left as it is).
Task<bool> remove_account_folders() {
    for (const auto& [key, record] : cloud_api_registry().entries()) {
        if (key.first == "BaseFsApi") continue;
        const VPath folder(record.dir_name->get());
        if (folder.is_root()) co_return false;
        co_await remove_api_entry(folder.parent().str(), std::string(folder.file_name()));
    }
    co_return true;
}

// What the local registry file must keep while the registry is empty: the
// held-back records of that file and every local-only account, sealed as a
// save seals them. Every later save writes them again, so that no save
// before the next restore drops an account kept on this machine.
std::vector<HeldBackRecord> local_records_to_keep(const QuilmarClient& client) {
    auto kept = held_back_records();
    std::erase_if(kept, [](const HeldBackRecord& record) { return !record.local_file; });
    if (!client.service_configured()) return kept;
    auto records = collect_cloudapi_configs();
    if (!records) {
        TV_ERROR(kLogTarget, "logout: local accounts not collected: {}", records.error().diagnostic());
        return kept;
    }
    std::erase_if(*records, [](const CloudAPIConfig& record) { return record.sync_to_cloud; });
    if (records->empty()) return kept;
    auto secret = registry_sealing_secret(client, "logout");
    if (!secret) return kept;
    if (auto sealed = seal_login_records(*records, *secret, "logout"); !sealed) return kept;
    auto list = cloud_api_configs_to_json(*records);
    if (!list) return kept;
    for (auto& element : *list) kept.push_back(HeldBackRecord{true, std::move(element)});
    return kept;
}

}  // namespace

Task<void> logout_by_user(QuilmarClient& client, HeartbeatTarget& target) {
    target.clear_heartbeat_server();
    // API clients learn of the sign-out before the account service does.
    broadcast_push_message(TextNotice{1, "logout by user"});
    // Sealed while the account password is still known, for the saves
    // that may come before the next restore.
    auto kept = local_records_to_keep(client);
    co_await logout_from_account_service(client);
    const bool service = client.service_configured();
    client.clear_login_state();
    if (!service) {
        // No account service keeps a copy of the accounts: deleting them
        // here would lose them for good. Only the sign-in goes.
        auto remove_config = [config = client.config_file_path()] {
            std::error_code ec;
            std::filesystem::remove(config, ec);
        };
        co_await spawn_blocking(std::move(remove_config));
        co_return;
    }
    const bool removed = co_await remove_account_folders();
    if (removed) clear_cloud_api_registry();
    set_held_back_records(std::move(kept));
    auto remove_files = [config = client.config_file_path(), shared = client.cloudapidata_path(),
                         properties = client.data_dir() / "fileproperties.db"] {
        std::error_code ec;
        std::filesystem::remove(config, ec);
        std::filesystem::remove(shared, ec);
        // The in-memory store goes with its file, or its next save or the
        // shutdown's flush would write the properties back.
        auto& store = file_properties();
        if (store.store_path().lexically_normal() == properties.lexically_normal()) {
            if (auto cleared = store.clear_and_remove_file(); !cleared) {
                TV_ERROR(kLogTarget, "logout: file properties not deleted: {}",
                         cleared.error().diagnostic());
            }
        }
        std::filesystem::remove(properties, ec);
    };
    co_await spawn_blocking(std::move(remove_files));
}

}  // namespace cloudapi::accounts
