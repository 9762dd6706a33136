// The sender of cookie-authenticated 115 web requests, and what a caller
// outside the storage class (cloud events, uploads) needs of an account to
// use it: its session cookie, its User-Agent, its throttles and its cipher
// constants (Cloud115API::cookie_string, user_agent, throttle_for_url and
// cipher).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storages/api115/cloud115_api.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/throttler.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115 {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::Throttler;

// request_with_log with the header fields Cookie = `cookie` and User-Agent
// = `user_agent`, no body and no bearer token. A reply 405 becomes HttpError
// 429 "too many requests"; every other outcome passes unchanged. A cookie
// or User-Agent that cannot be a header value fails with InvalidInput
// before anything is sent.
Task<Result<std::string>> request_with_log_115(std::shared_ptr<HttpClient> client, HttpMethod method,
                                               std::string url, std::string cookie, std::string user_agent,
                                               std::optional<FormFields> query, std::optional<FormFields> form,
                                               std::shared_ptr<Throttler> throttler);

// The same for `api`: its API client, session cookie and User-Agent, and
// the throttle of the URL's host class.
Task<Result<std::string>> send_115_request(const Cloud115API& api, HttpMethod method, std::string url,
                                           std::optional<FormFields> query, std::optional<FormFields> form);

}  // namespace cloudapi::storages::api115
