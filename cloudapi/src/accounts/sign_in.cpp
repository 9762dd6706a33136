/*
 * Obtains, renews and uses the account's access token. request_with_account_token asks
 * get_access_token, which hands out the stored token while it has enough life left and otherwise
 * signs in again through login_with_password. The user name, password, token and expiry are all
 * held in the client, so the first two must be set before a sign-in. A successful sign-in stores
 * the token and expiry there and also writes the sign-in file.
 */
#include "accounts/sign_in.hpp"

#include <limits>
#include <utility>

#include "crypt/password_cipher.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/sign_in_replies.hpp"
#include "http_client/redact.hpp"
#include "platform/sysinfo.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::accounts {

using crypt::md5_hex;
using crypt::text_bytes;
using http_client::FormFields;
using http_client::HttpMethod;
using http_client::request_with_log;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using kit::kFileTimeTicksPerSecond;
using platform::machine_id;
using settings::get_system_settings;

namespace {

// Time kept in hand so that a token does not run out while a request is under way.
constexpr FileTime kTokenMargin = 10 * kFileTimeTicksPerSecond;

bool token_still_valid(FileTime expiry, FileTime now) {
    // The first test keeps the subtraction from going below zero for an expired token. With 9 s
    // left a token is renewed; with exactly 10 s it is still used.
    return expiry >= now && expiry - now >= kTokenMargin;
}

Result<std::string> stored_token(const QuilmarClient& client) {
    auto token = client.get_stored_access_token();
    if (!token) return fail(ErrorKind::PermissionDenied, "invalid access token");
    return std::move(*token);
}

}  // namespace

Task<VoidResult> login_with_password(QuilmarClient& client) {
    const auto name = client.get_account_user_name();
    const auto password = client.get_account_password();
    if (!name || !password) {
        co_return fail(ErrorKind::PermissionDenied, "username and password are required");
    }
    QuilmarRequest request;
    request.method = HttpMethod::Post;
    request.path = "OAuth/token";
    // The password field carries the MD5 hex digest of the password, not its plain text.
    request.form = FormFields{
        {"grant_type", "password"},
        {"username", *name},
        {"password", md5_hex(text_bytes(*password), true)},
        {"device_name", get_system_settings().device_name},
        {"device_id", machine_id()},
        {"device_os_type", "Windows"},
        {"version", client.version()},
    };
    auto reply = co_await send_with_fallback(client, std::move(request));
    if (!reply) co_return fail(reply.error());
    // Read after the reply has come, so the lifetime counts from its arrival and not from the
    // sending.
    const FileTime now = filetime_now();
    const auto token = read_sign_in_token_reply(*reply);
    // An expiry beyond the time type's range is no usable reply either.
    if (token && token->expires_in <= (std::numeric_limits<FileTime>::max() - now) / kFileTimeTicksPerSecond) {
        client.set_access_token(token->access_token);
        // The range check above keeps this sum from overflowing. With expires_in 3600 the expiry
        // lies 3600 s ahead, and the margin makes get_access_token reuse the token for the first
        // 3590 s.
        client.set_token_expiry(now + token->expires_in * kFileTimeTicksPerSecond);
        (void)co_await save_config_file(client);
        co_return VoidResult{};
    }
    // Only bodies of successful replies get this far, as an error status has already returned
    // above. A refusal found in such a body becomes InvalidLogin with the service's description.
    if (auto description = read_sign_in_refusal(*reply)) {
        co_return fail(ErrorKind::InvalidLogin, std::move(*description));
    }
    // The reply may hold the account's token under a name of its own.
    co_return fail(ErrorKind::InvalidJsonString,
                   http_client::reply_excerpt(
                       http_client::scrub_values(*reply, {client.get_stored_access_token().value_or("")})));
}

// Renews a sign-in but does not begin one: a client that is not logged in is refused before the
// expiry is looked at, so the first sign-in must go through login_with_password.
Task<Result<std::string>> get_access_token(QuilmarClient& client) {
    if (!client.is_logged_in()) co_return fail(ErrorKind::PermissionDenied, "not logged in");
    if (token_still_valid(client.get_token_expiry(), filetime_now())) co_return stored_token(client);
    auto signed_in = co_await login_with_password(client);
    if (!signed_in) co_return fail(signed_in.error());
    // login_with_password reports just success or failure, so the new token is read back from the
    // client.
    co_return stored_token(client);
}

Task<Result<std::string>> request_with_account_token(QuilmarClient& client, HttpMethod method,
                                                     std::string url,
                                                     std::optional<FormFields> query,
                                                     std::optional<FormFields> form) {
    auto token = co_await get_access_token(client);
    if (!token) co_return fail(token.error());
    // Fetched after the token on purpose: a renewal may have switched the client to the fallback
    // address, and an HTTP client taken earlier would miss that. The request itself goes out once,
    // without send_with_fallback's second try.
    auto http = client.get_quilmar_http_client();
    co_return co_await request_with_log(std::move(http), method, std::move(url), std::nullopt,
                                        std::move(query), std::move(form), std::nullopt,
                                        std::move(*token), nullptr);
}

}  // namespace cloudapi::accounts
