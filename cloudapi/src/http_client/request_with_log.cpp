/*
 * Sends an API call in a loop until it succeeds, fails for good or has used up its delays, and
 * gives back the decoded reply body. The log text is built and masked once before the loop, while
 * build_request makes a new HttpRequest from the untouched arguments for each attempt. The body is
 * read before the status is judged, since error replies need it for their excerpt. One doubling
 * delay is shared by all retries, and the class of the latest status picks the limit it is held
 * against.
 */
#include "http_client/request_with_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"

namespace cloudapi::http_client {

using kit::redact_text;
using kit::reply_excerpt;

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::clock;
using kit::fail;
using kit::http_reason_phrase;
using kit::throttler_consume;

namespace {

constexpr const char* kTarget = "cloudapi::globalvars";
constexpr std::chrono::milliseconds kFirstDelay{200};
// Compared with the next delay and not with the time spent so far: 12800 is still slept, 25600 is
// over.
constexpr std::chrono::milliseconds kServerErrorLimit{16000};
constexpr std::chrono::milliseconds kOtherStatusLimit{1000};

// Tells an absent list, "None", from an empty one, which still gets the "Some(...)" wrapping.
std::string pairs_notation(const std::optional<FormFields>& fields) {
    if (!fields) return "None";
    return "Some(" + redacted_pairs(*fields) + ")";
}

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status));
}

HttpRequest build_request(HttpMethod method, const std::string& url, const std::optional<HttpHeaders>& headers,
                          const std::optional<FormFields>& query, const std::optional<FormFields>& form,
                          const std::optional<std::string>& body, const std::optional<std::string>& bearer_token) {
    HttpRequest request;
    request.method = http_method_verb(method);
    request.url = url;
    if (headers) request.headers = *headers;
    if (query) request.query = *query;
    // A form wins when both are given; body is then ignored.
    if (form) {
        set_form_body(request, *form);
    } else if (body) {
        request.body = *body;
    }
    // Set after the headers are copied, as that assignment replaces the whole set and would drop
    // the token.
    if (bearer_token) request.headers.set("Authorization", "Bearer " + *bearer_token);
    return request;
}

}  // namespace

const char* http_method_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "Get";
        case HttpMethod::Post: return "Post";
        case HttpMethod::Patch: return "Patch";
        case HttpMethod::Put: return "Put";
        case HttpMethod::Delete: return "Delete";
    }
    // Reached only by a value outside the enumerators.
    return "Get";
}

const char* http_method_verb(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

Task<Result<std::string>> request_with_log(std::shared_ptr<HttpClient> client, HttpMethod method,
                                           std::string url, std::optional<HttpHeaders> headers,
                                           std::optional<FormFields> query, std::optional<FormFields> form,
                                           std::optional<std::string> body,
                                           std::optional<std::string> bearer_token,
                                           std::shared_ptr<Throttler> throttler,
                                           std::optional<std::string> shown_url) {
    // The request part of both log lines, masked once.
    const std::string described =
        fmt::format("request {} method:{} query: {}, data: {}", redact_text(shown_url.value_or(url)),
                    http_method_name(method), pairs_notation(query), pairs_notation(form));
    TV_DEBUG(kTarget, "{}", described);

    std::chrono::milliseconds delay = kFirstDelay;
    for (;;) {
        if (throttler) co_await throttler_consume(*throttler, 1);
        HttpRequest request = build_request(method, url, headers, query, form, body, bearer_token);
        auto response = co_await client->send(std::move(request));
        if (!response) co_return fail(std::move(response.error()));

        // A body that fails to read or is over the limit ends the call here whatever the status,
        // so even a 5xx is then not retried.
        auto text = co_await response->text(kReplyBodyLimit);
        if (!text) co_return fail(std::move(text.error()));
        std::uint16_t status = response->status();
        if (response->is_success()) co_return std::move(*text);

        const std::string excerpt = reply_excerpt(*text);
        TV_WARN(kTarget, "{} status {}, result {}", described, status_text(status), excerpt);
        if (status >= 400 && status <= 499) co_return fail(CoreError::http(status, excerpt));
        auto limit = status >= 500 && status <= 599 ? kServerErrorLimit : kOtherStatusLimit;
        // The delay carries over between statuses: after three 503 replies it stands at 1600, so a
        // 302 next fails at once, though a fourth 503 would be tried again.
        if (delay > limit) co_return fail(CoreError::http(status, excerpt));
        co_await clock().sleep(delay);
        delay *= 2;
    }
}

}  // namespace cloudapi::http_client
