// The request routine of the JSON and form APIs (account service, 115 and
// Xunlei storages, sign-in handlers): one request with logging, retries of
// replies that may succeed later, and the reply body as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/throttler.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::Result;
using kit::Task;
using kit::Throttler;

enum class HttpMethod : std::uint8_t { Get, Post, Patch, Put, Delete };

// "Get", "Post", "Patch", "Put", "Delete": the names in log lines.
const char* http_method_name(HttpMethod method);
// "GET", "POST", "PATCH", "PUT", "DELETE".
const char* http_method_verb(HttpMethod method);

// Sends `method` `url` with `client`, `query` appended to the URL, the
// `form` as a form-urlencoded body or else `body` as it is, and
// `bearer_token` as "Authorization: Bearer ...". `headers` replace the
// client's default fields of the same names. `throttler`, when given, is
// charged 1 before every attempt.
//
// The most bytes a reply body may hold (a full 115 open listing page of
// 1,150 records is far below it); a longer reply fails with TooLarge and is
// never parsed in part.
inline constexpr std::size_t kReplyBodyLimit = 32 * 1024 * 1024;

// Returns the 2xx reply's body decoded as text. A 4xx reply gives HttpError
// {status, excerpt of the body (redacted and cut)} at once; a 5xx reply is retried after 200, 400, ... 12800
// ms (8 attempts), any other status after 200, 400 and 800 ms (4 attempts),
// and the last reply's HttpError is returned. A request that cannot be sent
// or gets no reply fails at once with the client's error (HttpClientError,
// or InvalidUrl / InvalidInput for a request that cannot be sent as given).
//
// Logs "request ..." at Debug before the first attempt and each non-2xx
// reply with its body at Warn (target cloudapi::globalvars); secrets in the
// URL, the query, the form and the reply body are masked, long bodies are
// cut, and headers, the bearer token and a raw body never show. A URL that
// carries a secret in its path is logged as `shown_url` instead.
Task<Result<std::string>> request_with_log(std::shared_ptr<HttpClient> client, HttpMethod method,
                                           std::string url, std::optional<HttpHeaders> headers,
                                           std::optional<FormFields> query, std::optional<FormFields> form,
                                           std::optional<std::string> body,
                                           std::optional<std::string> bearer_token,
                                           std::shared_ptr<Throttler> throttler,
                                           std::optional<std::string> shown_url = std::nullopt);

}  // namespace cloudapi::http_client
