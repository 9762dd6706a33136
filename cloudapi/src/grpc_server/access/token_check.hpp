// One check of a presented token against the process's token store, paced
// by the process's limiter of failed checks (see failure_limiter.hpp). Both
// the API and the log-file route check tokens through it.
#pragma once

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

// A refused token is answered only at its turn; the wait holds no thread.
Task<TokenVerdict> check_token(std::string token);

// The token of an "Authorization" value of the form "Bearer <token>"
// (capital B, one blank, the rest untrimmed); nothing for another form.
std::optional<std::string_view> strip_bearer_prefix(std::string_view value);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_valid_auth_string(std::string_view value);

}  // namespace cloudapi::grpc_server
