#include "account/logout.hpp"

#include <filesystem>
#include <utility>

#include "account/account_status.hpp"
#include "account/registry_files.hpp"
#include "cloud_api_registry.hpp"
#include "fs/push_stream.hpp"
#include "fs_ops.hpp"
#include "util/runtime.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

namespace {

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

}  // namespace

Task<void> logout_by_user(QuilmarClient& client, HeartbeatTarget& target) {
    target.clear_heartbeat_server();
    // API clients learn of the sign-out before the account service does.
    broadcast_push_message(TextNotice{1, "logout by user"});
    co_await logout_from_account_service(client);
    client.clear_login_state();
    const bool removed = co_await remove_account_folders();
    if (removed) clear_cloud_api_registry();
    // The shared accounts' file goes; held-back records of it go with it.
    auto kept = held_back_records();
    std::erase_if(kept, [](const HeldBackRecord& record) { return !record.local_file; });
    set_held_back_records(std::move(kept));
    auto remove_files = [config = client.config_file_path(), shared = client.cloudapidata_path(),
                         properties = client.data_dir() / "fileproperties.db"] {
        std::error_code ec;
        std::filesystem::remove(config, ec);
        std::filesystem::remove(shared, ec);
        std::filesystem::remove(properties, ec);
    };
    co_await spawn_blocking(std::move(remove_files));
}

}  // namespace cloudapi
