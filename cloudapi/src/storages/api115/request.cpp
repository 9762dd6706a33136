#include "storages/api115/request.hpp"

#include <utility>

namespace cloudapi::storages::api115 {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::request_with_log;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::fail;

Task<Result<std::string>> request_with_log_115(std::shared_ptr<HttpClient> client, HttpMethod method,
                                               std::string url, std::string cookie, std::string user_agent,
                                               std::optional<FormFields> query, std::optional<FormFields> form,
                                               std::shared_ptr<Throttler> throttler) {
    // Neither text is shown: the cookie is the account's session.
    if (!http_client::is_valid_header_value(cookie)) {
        co_return fail(ErrorKind::InvalidInput, "the 115 session cookie cannot be sent as a header value");
    }
    if (!http_client::is_valid_header_value(user_agent)) {
        co_return fail(ErrorKind::InvalidInput, "the User-Agent cannot be sent as a header value");
    }
    HttpHeaders headers;
    headers.set("Cookie", std::move(cookie));
    headers.set("User-Agent", std::move(user_agent));
    auto reply = co_await request_with_log(std::move(client), method, std::move(url), std::move(headers),
                                           std::move(query), std::move(form), std::nullopt, std::nullopt,
                                           std::move(throttler));
    if (!reply && reply.error().kind() == ErrorKind::HttpError && reply.error().http_status() == 405) {
        co_return fail(CoreError::http(429, "too many requests"));
    }
    co_return reply;
}

Task<Result<std::string>> send_115_request(const Cloud115API& api, HttpMethod method, std::string url,
                                           std::optional<FormFields> query, std::optional<FormFields> form) {
    auto throttle = api.throttle_for_url(url);
    co_return co_await request_with_log_115(api.http_client(), method, std::move(url), api.cookie_string(),
                                            api.user_agent(), std::move(query), std::move(form), std::move(throttle));
}

}  // namespace cloudapi::storages::api115
