/*
 * Reads a sign-in reply as either a token or a refusal. Each reader gives nullopt unless all of
 * its members read, so a body of the wrong shape is no error here.
 */
#include "accounts/sign_in_replies.hpp"

#include <utility>

#include "kit/strict_json.hpp"

namespace cloudapi::accounts {

using kit::ErrorKind;
using kit::parse_strict_json;
using kit::read_required;

std::optional<SignInTokenReply> read_sign_in_token_reply(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
    auto token = read_required<std::string>(*value, "access_token", ErrorKind::JsonError, 0);
    // token_type has to be present as a string, but its value is dropped.
    auto type = read_required<std::string>(*value, "token_type", ErrorKind::JsonError, 1);
    auto expires = read_required<std::uint64_t>(*value, "expires_in", ErrorKind::JsonError, 2);
    if (!token || !type || !expires) return std::nullopt;
    return SignInTokenReply{std::move(*token), *expires};
}

std::optional<std::string> read_sign_in_refusal(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
    // error is required to recognise a refusal; only the description is handed back.
    auto error = read_required<std::string>(*value, "error", ErrorKind::JsonError, 0);
    auto description = read_required<std::string>(*value, "error_description", ErrorKind::JsonError, 1);
    if (!error || !description) return std::nullopt;
    return std::move(*description);
}

}  // namespace cloudapi::accounts
