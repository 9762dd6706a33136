/*
 * Wires up and starts the account side of the program around one shared client. Installing sets
 * the registry saver and the logout handler, restoring signs in and brings the saved accounts
 * back, and the last function spawns the long-running tasks.
 */
#include "accounts/account_startup.hpp"

#include "accounts/account_status.hpp"
#include "accounts/device_account.hpp"
#include "accounts/logout.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/send_data_keeper.hpp"
#include "kit/env_tunables.hpp"
#include "platform/sysinfo.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::VoidResult;
using kit::env_text;
using kit::spawn;
using platform::hardware_id;

void install_account_services() {
    auto& client = quilmar_client();
    install_registry_saver(client);
    client.set_logout_handler([&client]() { return logout_by_user(client, heartbeat_target()); });
}

Task<VoidResult> restore_account_at_startup() {
    auto& client = quilmar_client();
    auto restored = co_await restore_saved_sign_in(client);
    // The device account is tried only when no saved sign-in was restored and a service is
    // configured. Its result is dropped, so the accounts are restored either way.
    if (!restored && client.service_configured()) {
        (void)co_await fetch_device_account(client, env_text("MANUFACTURER_ID"), hardware_id());
    }
    co_return co_await login_and_restore_cloud_apis(client, false);
}

void start_account_tasks() {
    auto& client = quilmar_client();
    spawn(send_data_keeper(client));
    spawn(run_account_status_refresher(client, heartbeat_target()));
}

}  // namespace cloudapi::accounts
