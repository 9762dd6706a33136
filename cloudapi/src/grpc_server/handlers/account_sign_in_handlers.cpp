/*
 * Signs the service in to the account and reports the account's status. Login stores the sync
 * choice and the credentials, signs in with them, then restores the saved cloud accounts and
 * resets the heartbeat timer. The handlers share the client from quilmar_client, and Login also
 * changes the system settings. A failed sign-in undoes both, while a failed restore is only
 * logged.
 */
#include "grpc_server/handlers/account_sign_in_handlers.hpp"

#include <string>
#include <utility>

#include "accounts/account_status.hpp"
#include "accounts/heartbeat_target.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::get_account_status;
using accounts::heartbeat_target;
using accounts::is_account_logged_in;
using accounts::login_and_restore_cloud_apis;
using accounts::login_with_password;
using accounts::quilmar_client;
using kit::Task;
using settings::SystemSettings;
using settings::get_system_settings;
using settings::save_system_settings;
using settings::update_system_settings;

namespace {

constexpr const char* kAccountTarget = "cloudapi::grpc_server::account";

// Refuses when an account is already signed in, so switching accounts takes a Logout first. That
// refusal is a normal reply with success false, whereas a failed sign-in goes through failed().
Task<CallResult> login(CallRequest call) {
    const auto& request = request_of<tavrin::UserLoginRequest>(call);
    auto& client = quilmar_client();
    if (is_account_logged_in()) {
        tavrin::FileOperationResult refused;
        refused.set_success(false);
        refused.set_error_message("already login");
        co_return reply_with(std::move(refused));
    }
    const bool sync = request.syn_data_to_cloud();
    // Read before the update below overwrites it, as the failure path needs the old value. If
    // syncing was on and the request turns it off, a wrong password leaves it on.
    const bool sync_before = get_system_settings().sync_with_cloud;
    update_system_settings([sync](SystemSettings& settings) { settings.sync_with_cloud = sync; });
    (void)save_system_settings();

    // Clears what an earlier attempt left before the new credentials go in. login_with_password
    // receives only the client, so both values must be set first.
    client.clear_login_state();
    client.set_account_user_name(request.user_name());
    client.set_account_password(request.password());
    if (auto signed_in = co_await login_with_password(client); !signed_in) {
        // Drops the rejected credentials, so later calls do not find a stored password that never
        // signed in.
        client.clear_login_state();
        // Nobody signed in: the registry keeps syncing as it did before.
        update_system_settings([sync_before](SystemSettings& settings) { settings.sync_with_cloud = sync_before; });
        (void)save_system_settings();
        co_return failed(signed_in.error());
    }
    // The sign-in stands whatever the restore of the saved accounts gives.
    if (auto restored = co_await login_and_restore_cloud_apis(client, false); !restored) {
        TV_WARN(kAccountTarget, "restore after login error: {}", restored.error().display());
    }
    // The service hears of the new sign-in at the heartbeat's next turn.
    accounts::heartbeat::reset_heartbeat_time();
    co_return reply_with(operation_succeeded());
}

Task<CallResult> account_status(CallRequest) {
    auto& client = quilmar_client();
    if (!is_account_logged_in()) {
        co_return std::unexpected(Status{StatusCode::Internal, "Quilmar not login", {}});
    }
    auto status = co_await get_account_status(client, heartbeat_target());
    if (!status) co_return failed(status.error());
    tavrin::AccountStatusResult reply;
    reply.set_user_name(status->username);
    // The reply's field is text, not a boolean, so clients receive the words "true" or "false".
    reply.set_email_confirmed(status->email_confirmed ? "true" : "false");
    co_return reply_with(std::move(reply));
}

}  // namespace

void register_account_sign_in_handlers(Service& service) {
    service.add_unary("Login", login);
    service.add_unary("GetAccountStatus", account_status);
}

}  // namespace cloudapi::grpc_server::handlers
