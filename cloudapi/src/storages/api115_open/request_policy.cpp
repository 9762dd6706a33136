/*
 * Runs one platform request to its end, retrying as the reply's error code demands.
 * call_115open_api_with loops over throttle, token, request and verdict; judge_reply turns a body
 * into either a finished record or an error code, and the table behind cloud115open_error_action
 * picks what happens next. Delay, retry count and reload flag are locals of one call, so calls do
 * not affect each other's limits. The account's throttle and tokens are reached through the api
 * object.
 */
#include "storages/api115_open/request_policy.hpp"

#include <chrono>
#include <limits>
#include <unordered_map>
#include <utility>

#include "storages/api115_open/access_token.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/logging/logging.hpp"
#include "kit/throttler.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::request_with_log;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::parse_strict_json;
using kit::throttler_consume;
using settings::DeploymentUrl;
using settings::deployment_address;

namespace {

using Kind = ErrorActionKind;

// Built once on first use and only read afterwards, so concurrent calls can share it without a
// lock. The number beside each kind matters for RetryWithBackoff alone. A code not listed here
// ends the call at its first appearance.
const std::unordered_map<std::int32_t, ErrorAction>& error_actions() {
    static const std::unordered_map<std::int32_t, ErrorAction> table = {
        {590075, {Kind::RetryWithBackoff, 64000}},  {770003, {Kind::RetryWithBackoff, 16000}},
        {770004, {Kind::RetryWithBackoff, 64000}},  {28, {Kind::RetryAfterOneSecond, 0}},
        {990008, {Kind::RetryAfterOneSecond, 0}},   {990009, {Kind::RetryAfterOneSecond, 0}},
        {990019, {Kind::RetryAfterOneSecond, 0}},   {40140114, {Kind::ReloadTokensOnce, 0}},
        {40140115, {Kind::ReloadTokensOnce, 0}},    {40140116, {Kind::ReloadTokensOnce, 0}},
        {40140117, {Kind::ReloadTokensOnce, 0}},    {40140119, {Kind::ReloadTokensOnce, 0}},
        {40140120, {Kind::ReloadTokensOnce, 0}},    {40140121, {Kind::ReloadTokensOnce, 0}},
        {40140123, {Kind::ReloadTokensOnce, 0}},    {40140124, {Kind::ReloadTokensOnce, 0}},
        {40140125, {Kind::ReloadTokensOnce, 0}},    {40140126, {Kind::ReloadTokensOnce, 0}},
    };
    return table;
}

// Stops at the largest value instead of wrapping: a wrapped delay would be small again and slip
// under the limit that ends the backoff.
std::uint64_t doubled(std::uint64_t delay) {
    return delay > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : delay * 2;
}

}  // namespace

Result<ReplyOutcome> judge_reply(const std::string& body, bool enveloped, const ReplyReader& reader) {
    auto parsed = parse_strict_json(body);
    if (parsed) {
        if (enveloped) {
            auto envelope = read_envelope_members(*parsed);
            if (envelope) {
                // Checked before data, because a refusal often has none and must still be judged
                // by its code.
                if (!envelope->state) {
                    return ReplyOutcome{false, {envelope->code, envelope->message.value_or("")}};
                }
                // A successful state without data ends the call at once; there is no error code to
                // look up, so nothing is retried.
                if (!envelope->data) return fail(ErrorKind::GeneralFailure, "No data in response");
                if (reader(*envelope->data)) return ReplyOutcome{true, {}};
            }
        } else if (reader(*parsed)) {
            return ReplyOutcome{true, {}};
        }
    }
    // Reached when the body is not JSON, the envelope does not read, or the reader refuses the
    // record. The reader's own failure is dropped, and the text gets a second chance as an error
    // body.
    auto error = parse_115open_error(body);
    if (!error) return fail(std::move(error.error()));
    return ReplyOutcome{false, std::move(*error)};
}

std::optional<ErrorAction> cloud115open_error_action(std::int32_t code) {
    const auto& table = error_actions();
    auto found = table.find(code);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// Sign-in passes an empty user, as the account is not known at that point.
CoreError cloud115open_error(std::string user, std::int32_t code, std::string message) {
    return CoreError::cloud_api("115open", std::move(user), std::to_string(code), std::move(message));
}

Task<Result<std::string>> send_115open_request(std::shared_ptr<HttpClient> client, HttpMethod method, std::string url,
                                               std::optional<FormFields> query, std::optional<FormFields> form,
                                               std::optional<std::string> access_token) {
    HttpHeaders headers;
    headers.set("User-Agent", kCloud115OpenUserAgent);
    co_return co_await request_with_log(std::move(client), method, std::move(url), std::move(headers),
                                        std::move(query), std::move(form), std::nullopt, std::move(access_token),
                                        nullptr);
}

// api is held by reference across each suspension and must outlive the task; call and reader are
// owned by it. The reader may run once per attempt, so it has to cope with being called again.
Task<VoidResult> call_115open_api_with(const Cloud115OpenAPI& api, OpenCall call, ReplyReader reader) {
    auto url = deployment_address(DeploymentUrl::Cloud115OpenApi, call.path);
    if (!url) co_return fail(std::move(url.error()));
    auto client = api.http_client();
    // Doubled before use, so attempt n sees 1000 * 2^n ms. With a limit of 16000 the waits are
    // 2000, 4000, 8000 and 16000 ms, and the fifth failure, at 32000, gives up.
    std::uint64_t delay = 1000;
    bool tokens_reloaded = false;
    int one_second_retries = 0;
    for (;;) {
        // The delay doubles before every attempt, whatever ended the last one.
        delay = doubled(delay);
        // Inside the loop so that each retry also pays its unit; moved out, a retrying call would
        // exceed the account's rate.
        co_await throttler_consume(*api.shared().throttler, 1);
        std::optional<std::string> token;
        if (call.with_token) {
            // Asked for again on each attempt, so that the one after a reload does not repeat the
            // refused token.
            auto got = co_await get_115open_access_token(api);
            if (!got) co_return fail(std::move(got.error()));
            token = std::move(*got);
        }
        // URL, query and form are copied because a later attempt needs them again; only the token
        // is moved.
        auto body = co_await send_115open_request(client, call.method, *url, call.query, call.form, std::move(token));
        // Transport and HTTP status failures end the call here. Only codes found in a reply body
        // reach the table.
        if (!body) co_return fail(std::move(body.error()));
        auto outcome = judge_reply(*body, call.enveloped, reader);
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (outcome->done) co_return VoidResult{};

        // Bound by position: the names rely on OpenError declaring code before message.
        const auto& [code, message] = outcome->error;
        auto action = cloud115open_error_action(code);
        if (!action) co_return fail(cloud115open_error(api.user_id(), code, message));
        switch (action->kind) {
            // The counter rises before it is compared, so 30 such replies are each followed by a
            // wait and the 31st ends the call. Other kinds of error in between do not reset it.
            case Kind::RetryAfterOneSecond:
                // The platform may say "busy" for ever: a call gives up after a bound.
                if (++one_second_retries > kMaxOneSecondRetries) {
                    TV_ERROR(kTarget, "115open error: no: {}, error: {} after {} retries", code, message,
                             kMaxOneSecondRetries);
                    co_return fail(cloud115open_error(api.user_id(), code, message));
                }
                co_await clock().sleep(std::chrono::seconds(1));
                break;
            case Kind::RetryWithBackoff:
                // The delay has also grown during attempts that ended otherwise: after six
                // one-second retries the seventh attempt stands at 128000 ms, and a backoff code
                // then gives up without waiting.
                if (delay > action->max_delay_ms) {
                    TV_ERROR(kTarget, "115open error: no: {}, error: {} with max retry time {}ms", code, message,
                             delay);
                    co_return fail(cloud115open_error(api.user_id(), code, message));
                }
                TV_WARN(kTarget, "1115open error: no: {}, error: {}, retry in {} ms", code, message, delay);
                co_await clock().sleep(std::chrono::milliseconds(delay));
                break;
            case Kind::ReloadTokensOnce:
                // Only an account whose refresh token is held by the relay can reload. The flag
                // limits this to one reload per call, so a token refused again afterwards ends in
                // the error below.
                if (api.server_refresh_token() && !tokens_reloaded) {
                    tokens_reloaded = true;
                    auto reloaded = co_await reload_115open_token_from_server(api);
                    if (!reloaded) co_return fail(std::move(reloaded.error()));
                    // Leaves the switch, not the loop: the next attempt follows without a sleep.
                    break;
                }
                TV_ERROR(kTarget, "115open error: no: {}, error: {}", code, message);
                co_return fail(cloud115open_error(api.user_id(), code, message));
        }
    }
}

}  // namespace cloudapi::storages::api115_open
