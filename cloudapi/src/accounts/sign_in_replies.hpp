// The account service's replies to the password sign-in: the token, or the
// refusal whose description the user is shown. Both read strictly; an
// object or an array of the members in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::accounts {

struct SignInTokenReply {
    std::string access_token;
    std::uint64_t expires_in = 0;
};

// "access_token", "token_type" and "expires_in".
std::optional<SignInTokenReply> read_sign_in_token_reply(std::string_view text);

// The "error_description" of a reply with "error" and "error_description".
std::optional<std::string> read_sign_in_refusal(std::string_view text);

}  // namespace cloudapi::accounts
