/*
 * Sends API requests with a valid access token and repeats them when the service asks for a new
 * token or for patience. In request_123_raw each round waits for the throttler if needed, gets the
 * token, sends the request and reads the envelope, whose code then decides between returning,
 * refreshing, waiting and failing. The token record lives in the Cloud123API object, and refreshes
 * take its lock, so concurrent calls share one stored token. request_123_void is the same path for
 * callers that do not need the data.
 */
#include "storages/api123/request.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "storages/api123/envelope.hpp"
#include "accounts/account_registration.hpp"
#include "accounts/service_request.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"
#include "kit/saturating.hpp"

namespace cloudapi::storages::api123 {

using accounts::encode_path_segment;
using accounts::save_cloudapi_data_in_background;
using http_client::FormFields;
using http_client::HttpMethod;
using http_client::HttpRequest;
using http_client::get_http_client;
using http_client::http_method_verb;
using http_client::kReplyBodyLimit;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::SemaphorePermit;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::http_reason_phrase;
using kit::saturating_add;
using kit::throttler_consume;
using settings::DeploymentUrl;
using settings::address_not_set;
using settings::deployment_url_variable;

namespace {

// These are compared with the code inside the envelope. request_123_raw does not look at the HTTP
// status, so a reply without a readable envelope fails as invalid JSON whatever its status is.
constexpr std::int32_t kCodeSuccess = 0;
constexpr std::int32_t kCodeUnauthorized = 401;
constexpr std::int32_t kCodeTooManyRequests = 429;
// Back-off waits double from 1 s while below this: 1, 2, 4, 8, 16 s.
constexpr std::uint64_t kFirstBackoffMs = 1000;
// One above 16000, so that the 16 s wait still passes the "less than" test; the next value, 32000,
// does not.
constexpr std::uint64_t kBackoffLimitMs = 16001;
// A server that answers 401 after every fresh token would otherwise keep a
// call refreshing for ever.
constexpr int kMaxForcedRefreshes = 3;

CoreError api_error(const Cloud123API& api, const Cloud123Envelope& envelope) {
    return CoreError::cloud_api(kCloud123Name, api.api_user(), std::to_string(envelope.code), envelope.message);
}

// Tests the end of the address, which works because the query is kept apart from it. Other upload
// addresses such as "/upload/v1/file/mkdir" do not match and are not throttled here.
bool is_create_file_url(std::string_view url) { return url.ends_with("/file/create"); }

}  // namespace

CoreError no_data_error(std::string_view what) {
    return CoreError(ErrorKind::GeneralFailure, fmt::format("{} error, no data", what));
}

// Returns the stored token while it is good for more than ten seconds, and otherwise fetches a new
// pair from the relay. With `force` the expiry is ignored, for a token that the service has
// rejected early. On failure the stored record stays as it was.
Task<Result<std::string>> refresh_123_token_via_relay(const Cloud123API& api, bool force) {
    // The lock is taken before the record is read and held until the function returns, network
    // calls included. A caller that waited here then sees the record left by the one before it
    // and, unless forced, returns that token without a second refresh.
    SemaphorePermit permit = co_await api.refresh_token_lock().acquire();
    const Cloud123LoginInfo record = api.token_record();
    // At time 1000 a token expiring at 1011 is still used, while one expiring at 1010 is
    // refreshed. The margin keeps a token from running out on its way to the service.
    if (!force && record.expires > saturating_add(current_unix_seconds(), 10)) co_return record.access_token;

    TV_DEBUG(kCloud123LogTarget, "123pan {} access_token expired, refreshing", api.api_user());
    const std::string& relay = api.endpoints().relay_base;
    if (relay.empty()) {
        co_return std::unexpected(address_not_set(deployment_url_variable(DeploymentUrl::TokenRelay)));
    }

    HttpRequest request;
    request.method = "GET";
    // The token goes as one path segment, so that no text of it can change
    // the path or add a query.
    request.url = relay + "/access_token_pan123/refresh_token/" + encode_path_segment(record.refresh_token);
    auto client = get_http_client(true, true, std::nullopt);
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    auto text = co_await reply->text(kReplyBodyLimit);
    if (!text) co_return fail(std::move(text.error()));
    // The reply text ends up in logs and messages: a relay that echoes the
    // refresh token must not carry it there, nor the new tokens of a reply
    // that does not read (quoted as a redacted excerpt).
    if (!reply->is_success()) {
        co_return fail(ErrorKind::PermissionDenied,
                       fmt::format("refresh_token error: status: {} {} content: {}", reply->status(),
                                   http_reason_phrase(reply->status()),
                                   http_client::reply_excerpt(
                                       http_client::scrub_values(*text, {record.refresh_token}))));
    }
    auto result = read_123_refresh_result(*text);
    if (!result) co_return fail(std::move(result.error()));

    // Both tokens are replaced together, and the lifetime becomes an absolute time: 7200 seconds
    // received at 1000 gives 8200. The saturating addition keeps a huge lifetime from wrapping
    // round to a time in the past.
    Cloud123LoginInfo fresh{result->access_token, result->refresh_token,
                            saturating_add(current_unix_seconds(), result->expires_in)};
    // Stored while the permit is still held, so the next caller in line reads the new pair.
    api.set_token_record(fresh);
    save_cloudapi_data_in_background(true);
    co_return std::move(fresh.access_token);
}

// One loop handles all repeats of a call. The address, query and body are copied into each request
// and not moved, because another round may need them. Transport errors and unreadable replies end
// the call at once; codes 401 and 429 alone lead to another round.
Task<Result<std::optional<OrderedJson>>> request_123_raw(const Cloud123API& api, HttpMethod method,
                                                         std::string url, FormFields query,
                                                         std::optional<std::string> body, DataCheck check) {
    if (api.endpoints().api_base.empty()) {
        co_return std::unexpected(address_not_set("CLOUD123_API_SERVER_URL"));
    }
    auto client = api.http_client();
    std::uint64_t backoff_ms = kFirstBackoffMs;
    int forced_refreshes = 0;
    // The data of the last reply that passed `check`.
    std::optional<OrderedJson> data;
    // The parsed document is gone once read_123_envelope returns, so the accepted value is copied
    // out here. The lambda refers to `check` and `data` of this frame and must not outlive the
    // call.
    DataCheck keep = [&check, &data](const OrderedJson& value) {
        if (!check(value)) return false;
        data = value;
        return true;
    };
    for (;;) {
        // Each round takes its own slot, repeats included. The wait comes before the token is
        // fetched, so the expiry is tested after any delay and not before it.
        if (is_create_file_url(url)) co_await throttler_consume(api.create_file_throttler(), 1);
        auto token = co_await refresh_123_token_via_relay(api, false);
        if (!token) co_return fail(std::move(token.error()));

        HttpRequest request;
        request.method = http_method_verb(method);
        request.url = url;
        request.query = query;
        request.headers.add("Authorization", "Bearer " + *token);
        request.headers.add("User-Agent", api123_user_agent());
        request.headers.add("Content-Type", "application/json");
        request.headers.add("Platform", "open_platform");
        if (body) request.body = *body;
        auto reply = co_await client->send(std::move(request));
        if (!reply) co_return fail(std::move(reply.error()));
        auto text = co_await reply->text(kReplyBodyLimit);
        if (!text) co_return fail(std::move(text.error()));

        // Without the reset, data from a rejected reply could be returned with a later success
        // that carries none.
        data.reset();
        auto envelope = read_123_envelope(*text, keep);
        if (!envelope) co_return fail(std::move(envelope.error()));
        switch (envelope->code) {
            case kCodeSuccess:
                co_return std::move(data);
            case kCodeUnauthorized: {
                // The count covers the whole call and is not reset by a 429 in between: three 401
                // replies each force a refresh, and the fourth is returned as the error.
                if (forced_refreshes >= kMaxForcedRefreshes) co_return fail(api_error(api, *envelope));
                ++forced_refreshes;
                auto refreshed = co_await refresh_123_token_via_relay(api, true);
                if (!refreshed) co_return fail(std::move(refreshed.error()));
                continue;
            }
            case kCodeTooManyRequests:
                // Five waits add up to 31 s. The fifth leaves backoff_ms at 32000, so a sixth 429
                // fails the call with the service's own message.
                if (backoff_ms < kBackoffLimitMs) {
                    co_await clock().sleep(std::chrono::milliseconds(backoff_ms));
                    backoff_ms *= 2;
                    continue;
                }
                co_return fail(api_error(api, *envelope));
            default:
                co_return fail(api_error(api, *envelope));
        }
    }
}

Task<VoidResult> request_123_void(const Cloud123API& api, HttpMethod method, std::string url,
                                  std::optional<std::string> body) {
    // Data of any shape passes and is then dropped, but the envelope must still read and its code
    // must be success.
    DataCheck any = [](const OrderedJson&) { return true; };
    auto reply = co_await request_123_raw(api, method, std::move(url), {}, std::move(body), std::move(any));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api123
