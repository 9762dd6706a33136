// The uploader of the shared part of the registry: while the upload mark is
// set it sends the shared accounts (login data sealed with the account
// password, no download settings) to the account service's "api/user/data",
// every 500 ms until an upload succeeds.
#pragma once

#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::VoidResult;

// One look at the mark and, when it is set, one upload attempt; the mark is
// cleared only by a successful upload.
Task<VoidResult> send_data_once(QuilmarClient& client);

// Runs send_data_once every 500 ms for the life of the process.
Task<void> send_data_keeper(QuilmarClient& client);

}  // namespace cloudapi::accounts
