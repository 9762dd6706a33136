// Checks of secrets a client presents (API tokens, the account's
// credentials), their failures paced per source and, for passwords, for
// the whole process (see failure_limiter.hpp). The API, GetToken and the
// log-file and stream routes check through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "kit/task.hpp"

namespace cloudapi::grpc_server::access {

using kit::Task;

enum class TokenVerdict {
    Valid,
    Invalid,
    // Too many failed checks are waiting their turn: the token was not tried.
    Busy,
};

// A presented token against the process's token store. A valid token is
// answered at once; a wrong one only at its source's turn (Busy when that
// lies too far ahead). The wait holds no thread.
Task<TokenVerdict> check_token(std::string token, const boost::asio::ip::address& source);

// Runs `check` (true: the password it compares was right) unless the
// source's failures or those of all sources wait too long (Busy, not
// tried). A right password is answered at once; a wrong one at the later
// of its two turns.
Task<TokenVerdict> check_password(std::function<bool()> check, const boost::asio::ip::address& source);

// The token of an "Authorization" value of the form "Bearer <token>"
// (capital B, one blank, the rest untrimmed); nothing for another form.
std::optional<std::string_view> strip_bearer_prefix(std::string_view value);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_valid_auth_string(std::string_view value);

}  // namespace cloudapi::grpc_server::access
