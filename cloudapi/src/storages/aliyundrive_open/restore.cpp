/*
 * Rebuilds an account from its saved login record and hooks that step into the account builders
 * under kAliyunDriveApiName. The registration has to run before a saved account of this kind can
 * be built through them.
 */
#include "storages/aliyundrive_open/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/login_records.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using kit::fail;
using vfs::provider::SharedProvider;

Result<SharedProvider> restore_aliyundrive_open_api(std::span<const std::uint8_t> login_record,
                                                    const CloudAPIConfig& config, AliyunDriveEndpoints endpoints) {
    auto record = read_aliyundrive_login_info(login_record);
    if (!record) return fail(std::move(record.error()));
    return SharedProvider(
        AliyunDriveOpenAPI::restored(config.login_info.username, std::move(*record), std::move(endpoints)));
}

void register_aliyundrive_account_builder() {
    register_account_builder(kAliyunDriveApiName, [](std::span<const std::uint8_t> login_record,
                                                     const CloudAPIConfig& config) {
        // The endpoints are looked up at each build, not once at registration, so registering does
        // not depend on the deployment settings.
        return restore_aliyundrive_open_api(login_record, config, AliyunDriveEndpoints::from_deployment());
    });
}

}  // namespace cloudapi::storages::aliyundrive_open
