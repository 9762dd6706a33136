/*
 * Two paths lead to an account. Start-up decodes the saved record and wraps the new account as a
 * provider at once. A sign-in creates the account before its user is known, because the requests
 * that fetch the user and the rate limit take the account itself, and fills it in step by step.
 */
#include "storages/api123/restore.hpp"

#include <algorithm>
#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/api123/account_info.hpp"
#include "storages/api123/request.hpp"
#include "storages/login_records.hpp"

namespace cloudapi::storages::api123 {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using kit::Task;
using kit::fail;
using vfs::provider::SharedProvider;

Result<SharedProvider> restore_cloud123_api(std::span<const std::uint8_t> login_record, const std::string& user_id,
                                            Cloud123Endpoints endpoints) {
    // A record that does not decode ends here, before an account exists.
    auto record = read_123_login_info(login_record);
    if (!record) return std::unexpected(std::move(record.error()));
    return SharedProvider(Cloud123API::create(std::move(*record), user_id, std::move(endpoints)));
}

Task<Result<std::shared_ptr<Cloud123API>>> login_123pan(std::string access_token, std::string refresh_token,
                                                        std::int64_t expires_in, Cloud123Endpoints endpoints) {
    // Clamped while still signed: -5 becomes 0, whereas a direct cast would wrap to a huge
    // lifetime.
    const std::uint64_t lifetime = static_cast<std::uint64_t>(std::max<std::int64_t>(expires_in, 0));
    Cloud123LoginInfo tokens{std::move(access_token), std::move(refresh_token), current_unix_seconds() + lifetime};
    auto api = Cloud123API::create(std::move(tokens), std::string(), std::move(endpoints));
    auto info = co_await get_user_info_123(*api);
    if (!info) co_return fail(std::move(info.error()));
    api->set_user_id(std::to_string(info->uid));
    api->set_nickname(std::move(info->nickname));
    // Passed on unchecked, since a failed lookup must not undo the sign-in.
    auto qps = co_await get_qps_123(*api);
    apply_create_file_rate(*api, qps);
    co_return api;
}

void register_cloud123_account_builder() {
    // The saved username becomes the user id; the endpoints are the defaults.
    register_account_builder(kCloud123Name, [](std::span<const std::uint8_t> login_record,
                                               const CloudAPIConfig& config) {
        return restore_cloud123_api(login_record, config.login_info.username);
    });
}

}  // namespace cloudapi::storages::api123
