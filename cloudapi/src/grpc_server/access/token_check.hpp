// Checks of secrets a client presents (API tokens, the account's
// credentials), paced by the process's limiter of failed checks (see
// failure_limiter.hpp). The API, GetToken and the log-file route check
// through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/task.hpp"

namespace cloudapi::grpc_server {

enum class TokenVerdict {
    Valid,
    Invalid,
    // Too many failed checks are waiting their turn: the token was not tried.
    Busy,
};

// Runs `check` (true: the secret it compares was right) paced by the
// process's limiter of failed checks: a failure is answered only at its
// turn; the wait holds no thread.
Task<TokenVerdict> paced_check(std::function<bool()> check);

// paced_check of a presented token against the process's token store.
Task<TokenVerdict> check_token(std::string token);

// The token of an "Authorization" value of the form "Bearer <token>"
// (capital B, one blank, the rest untrimmed); nothing for another form.
std::optional<std::string_view> strip_bearer_prefix(std::string_view value);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_valid_auth_string(std::string_view value);

}  // namespace cloudapi::grpc_server
