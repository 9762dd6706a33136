/*
 * Fetches the account status and the user record from the account service and turns the JSON
 * replies into records. Requests here first obtain an access token and then go out through
 * send_with_fallback; an error of either step goes to the caller unchanged, except at sign-out,
 * which drops it. The status fetch also feeds the heartbeat: it caches the status in the client
 * and passes interval and server on to the target. The refresher repeats that fetch in the
 * background.
 */
#include "accounts/account_status.hpp"

#include <chrono>
#include <utility>

#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "kit/clock.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::accounts {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;

namespace {

// Valid JSON that is not an object, such as "[]" or "3", fails the same way as broken JSON, and
// the parser's own error is dropped in favour of the text.
Result<OrderedJson> read_object(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value || !value->is_object()) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return value;
}

}  // namespace

Result<AccountStatus> parse_account_status(std::string_view text) {
    auto value = read_object(text);
    if (!value) return fail(value.error());
    auto name = read_required<std::string>(*value, "username");
    auto confirmed = read_required<bool>(*value, "email_confirmed");
    auto server = read_optional<std::string>(*value, "heart_beat_server");
    auto interval = read_optional<std::uint64_t>(*value, "heart_beat_interval");
    // These test whether each read worked, not whether the key was there: an absent optional key
    // passes as an empty optional inside a good result.
    if (!name || !confirmed || !server || !interval) {
        return fail(ErrorKind::InvalidJsonString, std::string(text));
    }
    return AccountStatus{std::move(*name), *confirmed, std::move(*server), *interval};
}

Result<QuilmarServiceUserInfo> parse_user_info(std::string_view text) {
    auto value = read_object(text);
    if (!value) return fail(value.error());
    auto name = read_required<std::string>(*value, "UserName");
    auto mail = read_required<std::string>(*value, "EMail");
    auto registered = read_required<std::string>(*value, "RegisterDateTime");
    auto last = read_required<std::string>(*value, "LastLoginDateTime");
    auto confirmed = read_optional<bool>(*value, "EmailConfirmed");
    auto data = read_optional<std::string>(*value, "Data");
    if (!name || !mail || !registered || !last || !confirmed || !data) {
        return fail(ErrorKind::InvalidJsonString, std::string(text));
    }
    return QuilmarServiceUserInfo{std::move(*name), std::move(*mail), std::move(*registered),
                                  std::move(*last), *confirmed, std::move(*data)};
}

Task<Result<AccountStatus>> get_account_status(QuilmarClient& client, HeartbeatTarget& target) {
    if (!client.is_logged_in()) co_return fail(ErrorKind::AddrNotAvailable, "not login");
    auto token = co_await get_access_token(client);
    if (!token) co_return fail(token.error());
    // A first reply with an interval but no server leads to a new sign-in and a second request. If
    // that reply names no server either, the loop runs out and the call fails, after one more
    // sign-in.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QuilmarRequest request;
        request.path = "api/account_status";
        request.bearer_token = *token;
        auto reply = co_await send_with_fallback(client, std::move(request));
        if (!reply) co_return fail(reply.error());
        auto status = parse_account_status(*reply);
        if (!status) co_return fail(status.error());
        // Cached before the heartbeat fields are looked at, so the status stays in the client even
        // when this call ends in an error.
        client.set_account_status(*status);
        // Without an interval the target is left alone, even if the reply names a server.
        if (!status->heart_beat_interval) co_return status;
        target.set_heartbeat_interval(*status->heart_beat_interval);
        if (status->heart_beat_server) {
            target.set_heartbeat_server(*status->heart_beat_server);
            co_return status;
        }
        auto signed_in = co_await login_with_password(client);
        if (!signed_in) co_return fail(signed_in.error());
    }
    co_return fail(ErrorKind::GeneralFailure, "get_account_status failed");
}

Task<Result<std::string>> get_user_info(QuilmarClient& client) {
    const auto name = client.get_account_user_name();
    if (!name) co_return fail(ErrorKind::PermissionDenied, "username and password are required");
    auto token = co_await get_access_token(client);
    if (!token) co_return fail(token.error());
    QuilmarRequest request;
    // The name is user text: a "/" or "?" in it would change the path if it were not encoded.
    request.path = "api/user/" + encode_path_segment(*name);
    request.bearer_token = std::move(*token);
    co_return co_await send_with_fallback(client, std::move(request));
}

Task<void> logout_from_account_service(QuilmarClient& client) {
    if (!client.is_logged_in()) co_return;
    auto token = co_await get_access_token(client);
    if (!token) co_return;
    QuilmarRequest request;
    request.path = "api/user/logout";
    request.bearer_token = std::move(*token);
    (void)co_await send_with_fallback(client, std::move(request));
}

Task<void> run_account_status_refresher(QuilmarClient& client, HeartbeatTarget& target) {
    using namespace std::chrono_literals;
    // The loop wakes every 10 s and compares against the period, so a fetch can start some seconds
    // late. The time is taken before the fetch, not after it. Once a fetch has worked the period
    // stays at 86400 s, so a later failure is retried only a day on.
    auto last = clock().now();
    std::chrono::seconds period = 30s;
    for (;;) {
        co_await clock().sleep(10s);
        const auto now = clock().now();
        if (now - last < period) continue;
        last = now;
        auto status = co_await get_account_status(client, target);
        if (status) period = 86400s;
    }
}

}  // namespace cloudapi::accounts
