// The device account: a device without a saved sign-in asks the account
// service for the account its manufacturer set up for it, by the
// manufacturer id (MANUFACTURER_ID) and its hardware id.
#pragma once

#include <optional>
#include <string>

#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::VoidResult;

// Posts "api/device/get_account" with the hardware id sealed with the API
// key, signs in with the account it names and restores its cloud accounts.
// InvalidData "no manufacturer id" / "no machine id"; the request's,
// reply's, decryption's or sign-in's error (the login state is then cleared).
Task<VoidResult> fetch_device_account(QuilmarClient& client,
                                      const std::optional<std::string>& manufacturer_id,
                                      const std::optional<std::string>& hardware);

}  // namespace cloudapi::accounts
