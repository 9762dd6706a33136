// Aliyun Drive accounts rebuilt from their saved records at start-up.
#pragma once

#include <cstdint>
#include <span>

#include "accounts/cloud_api_records.hpp"
#include "storages/aliyundrive_open/aliyundrive_api.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::CloudAPIConfig;
using kit::Result;
using vfs::provider::SharedProvider;

// The account of a saved record: the saved user, the login record read
// back (MessagePackError when it does not read), no access token yet, so
// its first request renews the token. The caller installs the record's
// download settings.
Result<SharedProvider> restore_aliyundrive_open_api(std::span<const std::uint8_t> login_record,
                                                    const CloudAPIConfig& config,
                                                    AliyunDriveEndpoints endpoints);

// Adds the builder under "阿里云盘Open", with the deployment's hosts.
void register_aliyundrive_account_builder();

}  // namespace cloudapi::storages::aliyundrive_open
