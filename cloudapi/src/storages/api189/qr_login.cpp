/*
 * Signs a user in by a scanned QR code in one coroutine whose steps feed each other. The login
 * page yields paramId, reqId and lt, a second request yields the code's uuid and encryuuid, and
 * values from both go into the image address and the polls. Polling repeats until status 0, a
 * declined scan, a failed request or a time limit. The redirect address of the last answer is then
 * traded for the session with which the new Cloud189API is built.
 */
#include "storages/api189/qr_login.hpp"

#include <utility>

#include "storages/api189/qr_replies.hpp"
#include "storages/api189/signing.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::api189 {

using accounts::QrLoginEvent;
using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpHeaders;
using http_client::HttpRequest;
using http_client::kReplyBodyLimit;
using kit::ChannelSender;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;

namespace {

constexpr const char* kAppId = "6179382961";
// Already percent-encoded because it ends up in a query string joined by hand; the poll form names
// the same path in plain text.
constexpr const char* kErrorPage = "%2Fzhuanti%2F2020%2FloginErrorPc%2Findex.html";
constexpr std::int32_t kWaitingForConfirm = -11002;
constexpr std::int32_t kDeclined = -11001;

// The whole reply body as text (at most kReplyBodyLimit bytes).
Task<Result<std::string>> fetch_text(std::shared_ptr<HttpClient> client, HttpRequest request) {
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(reply.error());
    co_return co_await reply->text(kReplyBodyLimit);
}

// Holds the sender by reference, so it must be awaited while the caller's frame still owns the
// channel. The result of the send is dropped: a listener that has gone away does not stop the
// sign-in.
Task<void> emit(ChannelSender<QrLoginEvent>& progress, QrLoginEvent::Kind kind, std::string text) {
    QrLoginEvent event;
    event.kind = kind;
    event.text = std::move(text);
    (void)co_await progress.send(std::move(event));
}

}  // namespace

Task<Result<std::shared_ptr<Cloud189API>>> qrcode_login_189(Cloud189Hosts hosts,
                                                           ChannelSender<QrLoginEvent> progress,
                                                           Cloud189SignInLimits limits) {
    // All four addresses are resolved before the first request, so a host that cannot be used
    // fails here and not after the user has scanned the code.
    auto page_url = cloud189_url(hosts.web, "CLOUD189_WEB_URL", "/unifyLoginForPC.action");
    auto uuid_url = cloud189_url(hosts.sign_in, "CLOUD189_LOGIN_URL", "/api/logbox/oauth2/getUUID.do");
    auto error_page = cloud189_url(hosts.mobile_web, "CLOUD189_MOBILE_URL", kErrorPage);
    auto session_url = cloud189_url(hosts.web_api, "CLOUD189_API_URL", "/getSessionForPC.action");
    for (const auto* url : {&page_url, &uuid_url, &error_page, &session_url}) {
        if (!*url) co_return fail(url->error());
    }

    // A client of this sign-in alone: no cookies (the poll's one cookie is
    // set by hand), the browser's user agent.
    HttpClientOptions options;
    options.timeout = limits.request_timeout;
    options.max_redirects = 10;
    options.default_headers = HttpHeaders{{"Accept", "*/*"}, {"User-Agent", kCloud189UserAgent}};
    auto client = HttpClient::create(std::move(options));

    HttpRequest page_request;
    page_request.url = *page_url + "?appId=" + kAppId + "&clientType=10020&returnURL=" + *error_page +
                       "&timeStamp=1589390130328";
    auto page = co_await fetch_text(client, std::move(page_request));
    if (!page) co_return fail(page.error());
    auto params = scrape_login_page(*page);
    if (!params) co_return fail(params.error());

    HttpRequest uuid_request;
    uuid_request.method = "POST";
    uuid_request.url = *uuid_url;
    http_client::set_form_body(uuid_request, {{"appId", kAppId}});
    auto uuid_body = co_await fetch_text(client, std::move(uuid_request));
    if (!uuid_body) co_return fail(uuid_body.error());
    auto code = read_qr_code(*uuid_body);
    if (!code) co_return fail(code.error());

    // Must go out before polling starts, since the user needs the image to scan. It joins the uuid
    // of the second reply with the reqId of the first.
    co_await emit(progress, QrLoginEvent::Kind::QrImageUrl,
                  hosts.sign_in + "/api/logbox/oauth2/image.do?uuid=" + code->uuid + "&REQID=" + params->req_id);

    const auto prepared_at = clock().system_now();
    // Prepared once: every poll sends the same date and time stamp.
    HttpHeaders poll_headers;
    poll_headers.set("Referer", hosts.sign_in + "/api/logbox/oauth2/unifyAccountLogin.do?appId=" + kAppId +
                                    "&version=v1.5&clientType=10020&format=redirect&paras=" + params->param_id);
    poll_headers.set("Cookie", "LT=" + params->lt);
    poll_headers.set("X-Requested-With", "XMLHttpRequest");
    poll_headers.set("REQID", params->req_id);
    poll_headers.set("lt", params->lt);
    const FormFields poll_form = {
        {"appId", kAppId},
        {"encryuuid", code->encryuuid},
        {"date", format_189_date(prepared_at)},
        {"uuid", code->uuid},
        {"clientType", "1"},
        {"timeStamp",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(prepared_at.time_since_epoch()).count())},
        {"returnUrl", hosts.mobile_web + "/zhuanti/2020/loginErrorPc/index.html"},
        {"cb_SaveName", "0"},
        {"isOauth2", "false"},
        {"state", ""},
        {"paramId", params->param_id}};
    const std::string poll_url = hosts.sign_in + "/api/logbox/oauth2/qrcodeLoginState.do";

    // Any value but 0 would do: it only lets the loop make its first poll.
    std::int32_t status = -106;
    std::optional<std::string> redirect;
    const auto polling_start = clock().now();
    // Moves forward with each "waiting for confirmation" answer, while polling_start stays put and
    // bounds the whole loop.
    auto window_start = polling_start;
    while (status != 0) {
        const auto now = clock().now();
        // With the default limits, a code never scanned is given up after 61 s. If the last
        // "waiting" answer came at 40 s, the window runs to 101 s, and repeated ones can stretch
        // it no further than 600 s. The check comes before a poll, so one already sent may still
        // overrun the limit.
        if (now - window_start >= limits.scan_window || now - polling_start >= limits.polling_limit) {
            TV_WARN(kCloud189Target, "scan timedout");
            break;
        }
        HttpRequest poll;
        poll.method = "POST";
        poll.url = poll_url;
        poll.headers = poll_headers;
        http_client::set_form_body(poll, poll_form);
        auto body = co_await fetch_text(client, std::move(poll));
        if (!body) co_return fail(body.error());
        auto state = read_scan_state(*body);
        if (!state) co_return fail(state.error());
        status = state->status;
        // Overwritten by every answer, so an answer without an address clears an earlier one.
        redirect = std::move(state->redirect_url);
        if (status == kWaitingForConfirm) {
            window_start = clock().now();
            co_await emit(progress, QrLoginEvent::Kind::Status, "Wait for confirm");
            co_await clock().sleep(std::chrono::milliseconds(500));
        } else if (status == kDeclined) {
            co_await emit(progress, QrLoginEvent::Kind::Error, "Error");
            co_return fail(ErrorKind::PermissionDenied, "scan denied");
        } else {
            // Unknown status values keep the loop going at this slower pace. Status 0 also passes
            // here, so the session exchange starts a second after the confirmation.
            co_await clock().sleep(std::chrono::seconds(1));
        }
    }
    // Reached after status 0 and after a timeout alike; a code that was never confirmed normally
    // ends here, as InvalidData.
    if (!redirect) co_return fail(ErrorKind::InvalidData, "no redirecturl");

    HttpRequest session_request;
    session_request.url = *session_url;
    session_request.headers.set("Accept", "application/json;charset=UTF-8");
    session_request.query = {{"redirectURL", *redirect},
                             {"clientType", "TELEPC"},
                             {"version", "1.0.0"},
                             {"channelId", cloud189_channel_id(hosts)}};
    auto session_body = co_await fetch_text(client, std::move(session_request));
    if (!session_body) co_return fail(session_body.error());
    auto login = read_session(*session_body);
    if (!login) co_return fail(login.error());

    co_await emit(progress, QrLoginEvent::Kind::Done, "");
    // Copied out first because the whole login record is moved in the next call, whose arguments
    // have no fixed order of evaluation.
    std::string user = login->user_name;
    co_return std::make_shared<Cloud189API>(std::move(user), std::move(*login), std::move(hosts));
}

}  // namespace cloudapi::storages::api189
