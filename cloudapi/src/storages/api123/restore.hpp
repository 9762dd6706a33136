// Making 123pan accounts: from a sign-in with tokens, and from a saved
// account record at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "accounts/cloud_api_records.hpp"
#include "vfs/provider/api.hpp"
#include "storages/api123/cloud123_api.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api123 {

using kit::Result;
using kit::Task;
using vfs::provider::SharedProvider;

// The account of a saved token record (MessagePackError when it does not
// read) for `user_id`; nothing is sent.
Result<SharedProvider> restore_cloud123_api(std::span<const std::uint8_t> login_record, const std::string& user_id,
                                            Cloud123Endpoints endpoints = default_cloud123_endpoints());

// The account of a sign-in: the tokens with an expiry `expires_in` seconds
// from now (a negative count as 0); the user information gives the account
// user (the uid in decimal) and the display name, and the request-rate
// table the create-file limit (3 per second when it cannot be read). A
// failing user information fails the sign-in.
Task<Result<std::shared_ptr<Cloud123API>>> login_123pan(std::string access_token, std::string refresh_token,
                                                        std::int64_t expires_in,
                                                        Cloud123Endpoints endpoints = default_cloud123_endpoints());

// Adds restore_cloud123_api to the account builders under "123云盘".
void register_cloud123_account_builder();

}  // namespace cloudapi::storages::api123
