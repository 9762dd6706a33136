// The one policy every request of a 115 open-platform account runs under:
// a unit of the account's throttle and a fresh access token per attempt,
// the platform's user agent, the reply envelope, and a table of error codes
// that wait a second, back off with a doubling delay, reload the tokens from
// the token relay once, or give up with CloudApiError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/reply_envelope.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/strict_json.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpMethod;
using kit::CoreError;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

inline constexpr const char* kTarget = "cloudapi::api::api115_open";

enum class ErrorActionKind : std::uint8_t { RetryAfterOneSecond, RetryWithBackoff, ReloadTokensOnce };

struct ErrorAction {
    ErrorActionKind kind = ErrorActionKind::RetryAfterOneSecond;
    // RetryWithBackoff: the largest delay that is still waited.
    std::uint64_t max_delay_ms = 0;
};

// CLOUD115OPEN_ERROR_ACTIONS: the action of a platform error code, if any.
std::optional<ErrorAction> cloud115open_error_action(std::int32_t code);

// One-second retries a call makes at most before it gives up with the code.
inline constexpr int kMaxOneSecondRetries = 30;

struct OpenCall {
    HttpMethod method = HttpMethod::Get;
    // Appended to the open API host.
    std::string path;
    std::optional<FormFields> query;
    std::optional<FormFields> form;
    // The reply is a {state, code, message, data} envelope whose data the
    // reader reads; otherwise the whole reply is the record.
    bool enveloped = true;
    bool with_token = true;
};

// Reads the record (the envelope's data, or the whole reply) and keeps it;
// a failure means the reply is not the expected record.
using ReplyReader = std::function<VoidResult(const OrderedJson&)>;

// What one reply says: the record was read, or an error code and message.
struct ReplyOutcome {
    bool done = false;
    OpenError error;
};

// A reply body judged: enveloped, a failed state gives its code and
// message, a missing data GeneralFailure "No data in response", data the
// reader takes done; a whole-reply record the reader takes is done too.
// Anything else is read as the platform's error body.
Result<ReplyOutcome> judge_reply(const std::string& body, bool enveloped, const ReplyReader& reader);

// The request with the platform's user agent and, with a token, its bearer
// authorization, through request_with_log. The reply body, or the failure
// (HTTP status or transport) unchanged.
Task<Result<std::string>> send_115open_request(std::shared_ptr<HttpClient> client, HttpMethod method, std::string url,
                                               std::optional<FormFields> query, std::optional<FormFields> form,
                                               std::optional<std::string> access_token);

// call_115open_api with a type-erased reader.
Task<VoidResult> call_115open_api_with(const Cloud115OpenAPI& api, OpenCall call, ReplyReader reader);

// call_115open_api: the record `read` (Result<T>(const OrderedJson&))
// makes of the reply, or the failure.
template <class T, class Reader>
Task<Result<T>> call_115open_api(const Cloud115OpenAPI& api, OpenCall call, Reader read) {
    std::optional<T> record;
    ReplyReader reader = [&record, read](const OrderedJson& value) -> VoidResult {
        auto got = read(value);
        if (!got) return fail(std::move(got.error()));
        record = std::move(*got);
        return {};
    };
    auto done = co_await call_115open_api_with(api, std::move(call), std::move(reader));
    if (!done) co_return fail(std::move(done.error()));
    co_return std::move(*record);
}

// CloudApiError ("115open", user, code in decimal, message).
CoreError cloud115open_error(std::string user, std::int32_t code, std::string message);

}  // namespace cloudapi::storages::api115_open
