// The request core of the 123pan storage. Every call sends the fixed
// headers (bearer token, user agent, JSON content type, "Platform:
// open_platform") and reads the reply envelope {"code", "message", "data"},
// which alone decides, whatever the HTTP status:
//   0    success with the data (absent or null: no data);
//   401  the token is refreshed at the relay and the request sent again (at
//        most 3 refreshes per call; the next 401 fails as an API error);
//   429  the request is sent again after 1, 2, 4, 8 and 16 s (one delay
//        sequence per call); the sixth 429 fails as an API error;
//   else CloudApiError ("123云盘", account user, code in decimal, message).
// A reply that is not such an envelope, or whose data does not read as the
// caller's record, fails with InvalidJsonString carrying the reply text.
// Requests to a URL ending in "/file/create" are metered, every attempt,
// by the account's create-file limiter.
//
// No request or reply is logged here: URLs, bodies and replies carry tokens
// and file names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "storages/api123/cloud123_api.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/strict_json.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::CoreError;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

// Reads the envelope's data into the caller's record; false when it does
// not read. Called for every reply whose data is present.
using DataCheck = std::function<bool(const OrderedJson& data)>;

// The envelope's data (none when absent or null) once the code is 0.
Task<Result<std::optional<OrderedJson>>> request_123_raw(const Cloud123API& api, HttpMethod method,
                                                         std::string url, FormFields query,
                                                         std::optional<std::string> body, DataCheck check);

// The same with the data read by `read`; none when the reply had no data.
template <class T>
Task<Result<std::optional<T>>> request_123(const Cloud123API& api, HttpMethod method, std::string url,
                                           FormFields query, std::optional<std::string> body,
                                           Result<T> (*read)(const OrderedJson&)) {
    auto value = std::make_shared<std::optional<T>>();
    DataCheck check = [value, read](const OrderedJson& data) {
        auto record = read(data);
        if (!record) return false;
        *value = std::move(*record);
        return true;
    };
    auto reply = co_await request_123_raw(api, method, std::move(url), std::move(query), std::move(body),
                                          std::move(check));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->has_value()) co_return std::optional<T>();
    co_return std::move(*value);
}

// A call whose data is not looked at.
Task<VoidResult> request_123_void(const Cloud123API& api, HttpMethod method, std::string url,
                                  std::optional<std::string> body);

// The account's access token: the current one while it is valid for more
// than 10 s (and `force` is false), else a new pair from the token relay,
// stored in the account and saved in the background. One check at a time
// per account. A relay reply outside 2xx fails with PermissionDenied
// "refresh_token error: status: <status> content: <body>".
Task<Result<std::string>> refresh_123_token_via_relay(const Cloud123API& api, bool force);

// GeneralFailure "<what> error, no data": a success reply without the data
// the call needs.
CoreError no_data_error(std::string_view what);

}  // namespace cloudapi::storages::api123
