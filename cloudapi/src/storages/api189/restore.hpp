// 189 Cloud accounts rebuilt from their saved records at start-up.
#pragma once

#include <cstdint>
#include <span>

#include "accounts/cloud_api_records.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::storages::api189 {

using accounts::CloudAPIConfig;
using kit::Result;
using vfs::provider::SharedProvider;

// The account of a saved login record (the current form, else the older
// one): its user is the record's user name, its addresses come from the
// environment, its download settings start at the 189 defaults.
Result<SharedProvider> restore_189_api(std::span<const std::uint8_t> login_record, const CloudAPIConfig& config);

// Adds restore_189_api to the account builders under "天翼云盘".
void register_189_account_builder();

}  // namespace cloudapi::storages::api189
