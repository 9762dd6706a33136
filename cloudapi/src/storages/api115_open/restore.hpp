// Rebuilding saved 115 open-platform accounts at start-up.
#pragma once

#include <cstdint>
#include <span>

#include "accounts/cloud_api_records.hpp"
#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::storages::api115_open {

using accounts::CloudAPIConfig;
using kit::Result;
using vfs::provider::SharedProvider;

// The account of a saved record (MessagePackError when the login record
// does not read). With sync_with_cloud on, a record that still holds a
// refresh token and an access token valid for more than 5 s hands its
// tokens to the relay in the background.
Result<SharedProvider> restore_115open_api(std::span<const std::uint8_t> login_record, const CloudAPIConfig& config);

// Adds restore_115open_api to the account builders under "115open".
void register_115open_account_builder();

}  // namespace cloudapi::storages::api115_open
