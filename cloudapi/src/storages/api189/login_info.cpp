/*
 * Turns a login record into MessagePack bytes for saving and into text for debugging. The saved
 * array carries no field names, so position alone identifies a field and the order must not
 * change. In the text, every field but the user name passes through a helper that shows its size
 * only; a new secret field needs the same treatment.
 */
#include "storages/api189/login_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text_forms.hpp"

namespace cloudapi::storages::api189 {

using kit::debug_optional;
using kit::debug_quoted;

namespace {

// An absent text still takes its place as null; leaving it out would shift all fields after it.
nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string secret(const std::string& value) { return fmt::format("<{} bytes>", value.size()); }

// Only a text that is present reaches secret().
std::string optional_secret(const std::optional<std::string>& value) {
    return debug_optional(value, [](const std::string& text) { return secret(text); });
}

}  // namespace

std::vector<std::uint8_t> encode_189_login_info(const Cloud189LoginInfo& record) {
    return nlohmann::json::to_msgpack(nlohmann::json::array(
        {record.user_name, optional_text(record.password), record.session_key, record.session_secret,
         optional_text(record.family_session_key), optional_text(record.famili_session_secret),
         record.access_token, record.refresh_token}));
}

std::string debug_text(const Cloud189LoginInfo& record) {
    return fmt::format(
        "LoginInfo {{ user_name: {}, password: {}, session_key: {}, session_secret: {}, "
        "family_session_key: {}, famili_session_secret: {}, access_token: {}, refresh_token: {} }}",
        debug_quoted(record.user_name), optional_secret(record.password), secret(record.session_key),
        secret(record.session_secret), optional_secret(record.family_session_key),
        optional_secret(record.famili_session_secret), secret(record.access_token),
        secret(record.refresh_token));
}

}  // namespace cloudapi::storages::api189
