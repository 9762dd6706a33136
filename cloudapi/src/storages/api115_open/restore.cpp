/*
 * Rebuilds an account object from its stored login record and offers that function to the account
 * registry. When syncing is on, the stored tokens are also passed to the relay by a background
 * task.
 */
#include "storages/api115_open/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "storages/login_records.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::storages::api115_open {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using kit::current_runtime;
using kit::fail;
using kit::saturating_add;
using settings::get_sync_with_cloud;
using vfs::provider::SharedProvider;

Result<SharedProvider> restore_115open_api(std::span<const std::uint8_t> login_record, const CloudAPIConfig& config) {
    auto login = read_115open_login_info(login_record);
    if (!login) return fail(std::move(login.error()));
    const bool sync = get_sync_with_cloud();
    auto api = Cloud115OpenAPI::create(config.login_info.username, *login, sync);
    const std::uint64_t now = current_unix_seconds();
    // The margin also keeps the subtraction below from wrapping: with now at 1000, expires must be
    // at least 1006.
    if (sync && !login->refresh_token.empty() && login->expires > saturating_add(now, 5)) {
        // The record stores a moment but the relay takes a lifetime: 1600 stored at time 1000
        // gives 600 seconds.
        DeviceCodeToTokenData tokens{login->access_token, login->refresh_token, login->expires - now};
        // Not awaited, so a slow or failing relay does not hold up or prevent the restore.
        current_runtime().spawn(send_115open_tokens_to_relay(api, std::move(tokens)));
    }
    return SharedProvider(std::move(api));
}

void register_115open_account_builder() { register_account_builder("115open", restore_115open_api); }

}  // namespace cloudapi::storages::api115_open
