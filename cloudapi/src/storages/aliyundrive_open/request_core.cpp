// The request core of the account: every call to the open platform's REST
// API goes through call_api.
//
// Before the first attempt the access token is made usable. Each attempt
// takes one unit of the throttle picked by the URL's end, and carries
// "Content-Type: application/json" (also without a body), the process-wide
// User-Agent, the caller's extra headers and the bearer token read at that
// moment. Then, by the answer's status:
//   2xx                  the reply text;
//   401                  the token is renewed (once for callers refused
//                        together) and the request sent again at once; the
//                        third 401 in a row is judged as any other status;
//   408, 500, 502-504    sent again after 0.5 s, at most 5 times per call;
//   429                  sent again after 1 s; the 30th 429 in a row is
//                        judged as any other status;
//   any other status     AliyunDriveError from the platform's error body,
//                        else PermissionDenied "Status: ..., Err: ...".
#include <chrono>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/aliyundrive_open/request_failure.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "storages/open_platform_user_agent.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"
#include "storages/aliyundrive_open/log_target.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::HttpRequest;
using http_client::http_method_verb;
using http_client::kReplyBodyLimit;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::clock;
using kit::dump_compact_json;
using kit::fail;
using kit::http_reason_phrase;
using kit::throttler_consume;
using kit::url_parse_error;
using settings::address_not_set;

namespace {

constexpr int kRetryBudget = 5;
constexpr int kMaxUnauthorizedInARow = 3;
constexpr int kMaxTooManyInARow = 30;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kTooManyPause = std::chrono::seconds(1);

bool is_passing_failure(std::uint16_t status) {
    return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status));
}

}  // namespace

CoreError aliyundrive_failure_error(std::uint16_t status, const std::string& body) {
    auto common = parse_reply<CommonError>(body);
    if (common) return CoreError::aliyun_drive(std::move(common->code), std::move(common->message));
    return CoreError(ErrorKind::PermissionDenied,
                     fmt::format("Status: {}, Err: {}", status_text(status), http_client::reply_excerpt(body)));
}

Task<Result<std::string>> AliyunDriveOpenAPI::call_api(std::string path, HttpMethod method,
                                                       std::optional<OrderedJson> body,
                                                       std::optional<HttpHeaders> extra_headers) {
    if (endpoints_->api_base.empty()) {
        co_return std::unexpected(address_not_set(kAliyunDriveApiVariable));
    }
    const std::string url = endpoints_->api_base + path;
    if (auto token = co_await ensure_access_token(); !token) co_return fail(std::move(token.error()));

    std::optional<std::string> body_text;
    if (body) {
        auto text = dump_compact_json(*body);
        if (!text) co_return fail(std::move(text.error()));
        body_text = std::move(*text);
    }
    Throttler& throttle = url.ends_with("/openFile/list")             ? *file_list_throttle_
                          : url.ends_with("/openFile/getDownloadUrl") ? *get_download_url_throttle_
                                                                      : *rest_api_throttle_;
    int budget = kRetryBudget;
    int unauthorized_in_a_row = 0;
    int too_many_in_a_row = 0;
    for (;;) {
        co_await throttler_consume(throttle, 1);
        HttpHeaders headers{{"Content-Type", "application/json"}, {"User-Agent", aliyundrive_user_agent()}};
        if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
            co_return fail(url_parse_error(parsed.error(), url));
        }
        if (extra_headers) {
            for (const auto& [name, value] : extra_headers->fields()) headers.set(name, value);
        }
        const std::string token = current_access_token();
        headers.set("Authorization", "Bearer " + token);
        HttpRequest request;
        request.method = http_method_verb(method);
        request.url = url;
        request.headers = std::move(headers);
        if (body_text) request.body = *body_text;
        auto reply = co_await http_client()->send(std::move(request));
        if (!reply) co_return fail(std::move(reply.error()));
        auto text = co_await reply->text(kReplyBodyLimit);
        if (!text) co_return fail(std::move(text.error()));
        const std::uint16_t status = reply->status();
        if (reply->is_success()) co_return std::move(*text);

        unauthorized_in_a_row = status == 401 ? unauthorized_in_a_row + 1 : 0;
        too_many_in_a_row = status == 429 ? too_many_in_a_row + 1 : 0;
        if (status == 401 && unauthorized_in_a_row < kMaxUnauthorizedInARow) {
            TV_WARN(kTarget, "aliyundrive {} url: {} token expired, refresh token", url, kAliyunDriveApiName);
            if (auto renewed = co_await ensure_access_token(token); !renewed) {
                co_return fail(std::move(renewed.error()));
            }
            continue;
        }
        if (is_passing_failure(status)) {
            if (--budget < 0) {
                const std::string excerpt = http_client::reply_excerpt(*text);
                TV_ERROR(kTarget, "aliyundrive request status {} error {}", status_text(status), excerpt);
                co_return fail(ErrorKind::PermissionDenied,
                               fmt::format("after some retries still got Status: {}, Err: {}",
                                           status_text(status), excerpt));
            }
            TV_WARN(kTarget, "aliyundrive request retry status {} error {}", status_text(status),
                    http_client::reply_excerpt(*text));
            co_await clock().sleep(kRetryPause);
            continue;
        }
        if (status == 429 && too_many_in_a_row < kMaxTooManyInARow) {
            TV_WARN(kTarget, "aliyundrive url {} too many requests, wait for 1s", url);
            co_await clock().sleep(kTooManyPause);
            continue;
        }
        co_return fail(aliyundrive_failure_error(status, *text));
    }
}

}  // namespace cloudapi::storages::aliyundrive_open
