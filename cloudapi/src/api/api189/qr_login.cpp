/*
 * Signs in to 189 Cloud by QR code and ends with a ready Cloud189API. Each step feeds the next:
 * the login page gives paramId, reqId and lt, a second request gives the code's uuid and
 * encryuuid, and both sets go into one poll request repeated until the status is 0, the scan is
 * declined or time runs out. The redirect URL of the last poll is then exchanged for the session.
 * Progress events go out along the way, while failures come back in the Result.
 */
#include "api/api189/qr_login.hpp"

#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "api/api189/signing.hpp"
#include "http_client.hpp"
#include "http_client/redact.hpp"
#include "logging.hpp"
#include "request_with_log.hpp"
#include "util/clock.hpp"
#include "util/strict_json.hpp"

namespace cloudapi::api {

namespace {

using grpc_server::QrLoginEvent;

constexpr const char* kAppId = "6179382961";
// Already percent-encoded because it is pasted into the page request's query string; %2F stands
// for "/", so this is the same path the poll form sends in plain as returnUrl.
constexpr const char* kErrorPage = "%2Fzhuanti%2F2020%2FloginErrorPc%2Findex.html";
// This status restarts the scan window and shortens the pause between polls; kDeclined ends the
// sign-in at once.
constexpr std::int32_t kWaitingForConfirm = -11002;
constexpr std::int32_t kDeclined = -11001;

// A reply that does not read, quoted as a redacted excerpt: the session
// reply carries the account's tokens and session keys.
CoreError unreadable_reply(const std::string& body) {
    return CoreError(ErrorKind::InvalidJsonString, http_client::reply_excerpt(body));
}

// What later requests need from the page: param_id goes into the poll's Referer and form, req_id
// into the image URL and the REQID header, lt into both a cookie and a header.
struct PageParams {
    std::string param_id;
    std::string req_id;
    std::string lt;
};

// Requires all six patterns to match although only three values are kept, so a changed page fails
// here with the name of the first missing item.
Result<PageParams> scrape_login_page(const std::string& page) {
    struct Pattern {
        const char* expression;
        const char* error;
    };
    // The order matters: the values are picked by index below, 0 for paramId, 1 for reqId and 5
    // for lt. \S+ is greedy, so a value runs to the last matching quote before the next
    // whitespace.
    static const Pattern kPatterns[] = {
        {R"re(paramId = "(\S+)")re", "no paramid found"},
        {R"re(reqId = "(\S+)")re", "no reqid found"},
        {R"re(returnUrl = '(\S+)')re", "no returnUrl found"},
        {R"re(captchaToken' value='(\S+)')re", "no captchaToken found"},
        {R"re(j_rsaKey" value="(\S+)")re", "no j_rsa_key found"},
        {R"re(lt = "(\S+)")re", "no lt found"},
    };
    std::string values[std::size(kPatterns)];
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
        const RE2 expression(kPatterns[i].expression);
        if (!RE2::PartialMatch(page, expression, &values[i])) return fail(ErrorKind::InvalidData, kPatterns[i].error);
    }
    // reqId and lt travel as header values: a page that gives anything but
    // visible ASCII there is refused rather than sent on.
    for (const auto& [value, name] : {std::pair{&values[1], "reqId"}, std::pair{&values[5], "lt"}}) {
        for (const char c : *value) {
            // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or
            // unsigned (above 0x7e).
            if (c < 0x21 || c > 0x7e) {
                return fail(ErrorKind::InvalidData, fmt::format("the login page gave a {} unfit for a header", name));
            }
        }
    }
    return PageParams{std::move(values[0]), std::move(values[1]), std::move(values[5])};
}

// Valid JSON that is not an object, such as an array, fails with the same redacted error as text
// that does not parse.
Result<OrderedJson> json_reply(const std::string& body) {
    auto json = parse_strict_json(body, ErrorKind::InvalidJsonString);
    if (!json || !json->is_object()) return fail(unreadable_reply(body));
    return json;
}

struct QrCode {
    std::string uuid;
    std::string encryuuid;
};

// result and msg must be present with the right types, but their values are not judged; the two
// identifiers are what the poll needs.
Result<QrCode> read_qr_code(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    auto result = read_required<std::int32_t>(*json, "result", ErrorKind::InvalidJsonString);
    auto msg = read_required<std::string>(*json, "msg", ErrorKind::InvalidJsonString);
    auto uuid = read_required<std::string>(*json, "uuid", ErrorKind::InvalidJsonString);
    auto encryuuid = read_required<std::string>(*json, "encryuuid", ErrorKind::InvalidJsonString);
    if (!result || !msg || !uuid || !encryuuid) return fail(unreadable_reply(body));
    return QrCode{std::move(*uuid), std::move(*encryuuid)};
}

struct ScanState {
    std::int32_t status = 0;
    std::optional<std::string> redirect_url;
};

Result<ScanState> read_scan_state(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    auto status = read_required<std::int32_t>(*json, "status", ErrorKind::InvalidJsonString);
    // The outer result fails only when the member cannot be read; an absent redirectUrl is a
    // success holding nullopt, which is normal for a poll that has nothing to report yet.
    auto redirect = read_optional<std::string>(*json, "redirectUrl", ErrorKind::InvalidJsonString);
    if (!status || !redirect) return fail(unreadable_reply(body));
    return ScanState{*status, std::move(*redirect)};
}

// res_code and res_message are required but dropped. The family key and secret may be absent; any
// other missing member refuses the reply.
Result<Cloud189LoginInfo> read_session(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    const auto kind = ErrorKind::InvalidJsonString;
    auto code = read_required<std::int32_t>(*json, "res_code", kind);
    auto message = read_required<std::string>(*json, "res_message", kind);
    auto access = read_required<std::string>(*json, "accessToken", kind);
    auto login_name = read_required<std::string>(*json, "loginName", kind);
    auto refresh = read_required<std::string>(*json, "refreshToken", kind);
    auto key = read_required<std::string>(*json, "sessionKey", kind);
    auto secret = read_required<std::string>(*json, "sessionSecret", kind);
    auto family_key = read_optional<std::string>(*json, "familySessionKey", kind);
    auto family_secret = read_optional<std::string>(*json, "familySessionSecret", kind);
    if (!code || !message || !access || !login_name || !refresh || !key || !secret || !family_key || !family_secret) {
        return fail(unreadable_reply(body));
    }
    // Positional, so it must follow the field order of Cloud189LoginInfo: most fields are strings,
    // and a swapped pair would still compile. The password is nullopt because a QR sign-in has
    // none.
    return Cloud189LoginInfo{std::move(*login_name), std::nullopt, std::move(*key), std::move(*secret),
                             std::move(*family_key), std::move(*family_secret), std::move(*access),
                             std::move(*refresh)};
}

// The whole reply body as text (at most kReplyBodyLimit bytes).
Task<Result<std::string>> fetch_text(std::shared_ptr<HttpClient> client, HttpRequest request) {
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(reply.error());
    co_return co_await reply->text(kReplyBodyLimit);
}

// The result of the send is ignored, so a listener that has gone away does not stop the sign-in.
// The sender is held by reference, so the caller must await this before letting it go.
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
    auto page_url = cloud189_url(hosts.web, "CLOUD189_WEB_URL", "/unifyLoginForPC.action");
    auto uuid_url = cloud189_url(hosts.sign_in, "CLOUD189_LOGIN_URL", "/api/logbox/oauth2/getUUID.do");
    auto error_page = cloud189_url(hosts.mobile_web, "CLOUD189_MOBILE_URL", kErrorPage);
    auto session_url = cloud189_url(hosts.web_api, "CLOUD189_API_URL", "/getSessionForPC.action");
    // All four addresses are checked before the first request, so a bad host setting fails without
    // any traffic.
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

    // Sent before polling starts, since the user needs the picture to scan. It carries the same
    // reqId that the poll sends as its REQID header.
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

    // Any nonzero value would do to enter the loop; the first reply overwrites it.
    std::int32_t status = -106;
    std::optional<std::string> redirect;
    const auto polling_start = clock().now();
    // Two limits run side by side: window_start moves forward when the user has scanned,
    // polling_start never does. With a window of 60 s and a limit of 300 s, a waiting-for-confirm
    // reply at second 50 moves the window's end to 110, but no poll starts from second 300 on.
    auto window_start = polling_start;
    while (status != 0) {
        const auto now = clock().now();
        if (now - window_start >= limits.scan_window || now - polling_start >= limits.polling_limit) {
            TV_WARN(kCloud189Target, "scan timedout");
            // Leaves only the loop; the redirect check after it then fails the sign-in unless the
            // last reply carried a URL.
            break;
        }
        HttpRequest poll;
        poll.method = "POST";
        poll.url = poll_url;
        poll.headers = poll_headers;
        http_client::set_form_body(poll, poll_form);
        auto body = co_await fetch_text(client, std::move(poll));
        // A single failed or unreadable poll ends the sign-in; this loop does not retry it.
        if (!body) co_return fail(body.error());
        auto state = read_scan_state(*body);
        if (!state) co_return fail(state.error());
        status = state->status;
        // Overwritten on every poll, so a URL from an earlier reply is lost when a later one has
        // none.
        redirect = std::move(state->redirect_url);
        if (status == kWaitingForConfirm) {
            // Each such reply restarts the window and sends another Status event, so a listener
            // can see the same text many times.
            window_start = clock().now();
            co_await emit(progress, QrLoginEvent::Kind::Status, "Wait for confirm");
            co_await clock().sleep(std::chrono::milliseconds(500));
        } else if (status == kDeclined) {
            // The only failure that is also sent as an event; the others reach the caller through
            // the Result alone.
            co_await emit(progress, QrLoginEvent::Kind::Error, "Error");
            co_return fail(ErrorKind::PermissionDenied, "scan denied");
        } else {
            // Also taken for status 0, so a finished scan waits one second before the loop ends.
            co_await clock().sleep(std::chrono::seconds(1));
        }
    }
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

    // Sent only once the session has been read, so Done means the account can be built.
    co_await emit(progress, QrLoginEvent::Kind::Done, "");
    // Copied out first because login is moved from in the same call below.
    std::string user = login->user_name;
    co_return std::make_shared<Cloud189API>(std::move(user), std::move(*login), std::move(hosts));
}

}  // namespace cloudapi::api
