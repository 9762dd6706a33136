// What the signed-in device asks of the account service besides its token:
// the account status (which names the heartbeat target), the user record
// (which carries the registry the user's devices uploaded) and the sign-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/heartbeat_target.hpp"
#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Result;
using kit::Task;

struct QuilmarServiceUserInfo {
    std::string UserName;
    std::string EMail;
    std::string RegisterDateTime;
    std::string LastLoginDateTime;
    std::optional<bool> EmailConfirmed;
    // The uploaded registry: a JSON array of account records.
    std::optional<std::string> Data;
};

// InvalidJsonString carrying the text when it is not one AccountStatus.
Result<AccountStatus> parse_account_status(std::string_view text);
Result<QuilmarServiceUserInfo> parse_user_info(std::string_view text);

// Fetches "api/account_status", caches it and hands its heartbeat interval
// and server to `target`. A status with an interval but no server makes the
// device sign in again and ask once more with the same token.
// AddrNotAvailable "not login"; GeneralFailure "get_account_status failed".
Task<Result<AccountStatus>> get_account_status(QuilmarClient& client, HeartbeatTarget& target);

// The reply text of "api/user/<name>" (the name percent-encoded).
// PermissionDenied "username and password are required".
Task<Result<std::string>> get_user_info(QuilmarClient& client);

// Tells the service that this device signs out ("api/user/logout"); best
// effort, nothing local changes.
Task<void> logout_from_account_service(QuilmarClient& client);

// Background task: fetches the status 30 s after start and every 30 s until
// one fetch succeeds, then once a day. Never ends.
Task<void> run_account_status_refresher(QuilmarClient& client, HeartbeatTarget& target);

}  // namespace cloudapi::accounts
