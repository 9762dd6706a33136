/*
 * Turns a pasted cookie list or a QR-code scan into a cookie jar and tries to build a 115 session
 * from it. The paste route parses the text and fills a jar directly. The QR route is a coroutine
 * that sends its requests through one SignInSession, whose jar gathers cookies from reply to
 * reply, while progress goes out on the event channel. Its steps depend on each other: the token
 * gives the uid that is shown, polled and logged in with, and the login gives the user id for the
 * membership request. Both routes end in an error even when the session builds.
 */
#include "storages/api115/sign_in.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/qr_replies.hpp"
#include "storages/api115/removal_error.hpp"
#include "storages/api115/settings.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/login_records.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "kit/redact.hpp"
#include "kit/clock.hpp"
#include "kit/saturating.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115 {

using accounts::QrLoginEvent;
using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpRequest;
using kit::ChannelSender;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;
using kit::reply_excerpt;
using kit::saturating_add;
using settings::DeploymentUrl;
using settings::deployment_address;
using settings::deployment_url;
using vfs::provider::SharedProvider;

namespace {

using api115_common::RecordReader;
using EventKind = QrLoginEvent::Kind;

// Given to an export item without an expirationDate; expiry_seconds is not called for those.
constexpr std::int64_t kNoExpiryDate = 2280285203;
constexpr std::uint64_t kOneYearSeconds = 365ull * 24 * 3600;
// The most bytes a reply body of the sign-in may take, 1,048,576.
constexpr std::size_t kSignInReplyLimit = 1 << 20;
// Counts status requests, not successful answers: an unreadable reply or one without data uses up
// a poll too.
constexpr int kPollLimit = 5;

// The match is exact and case-sensitive, so "uid" or "UID " is not a session cookie; callers trim
// header names first.
bool is_session_name(std::string_view name) {
    return name == "CID" || name == "UID" || name == "SEID" || name == "KID";
}

// The result is a view into the caller's text and lives no longer than it. An all-blank piece
// gives an empty view, and inner blanks stay: " a b " becomes "a b".
std::string_view trimmed_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(current_unix_seconds()); }

// The sum saturates in unsigned arithmetic and is capped at INT64_MAX before the cast, so it
// cannot turn into a negative expiry.
std::int64_t year_from_now() {
    const std::uint64_t later = saturating_add(current_unix_seconds(), kOneYearSeconds);
    return static_cast<std::int64_t>(std::min<std::uint64_t>(later, INT64_MAX));
}

// Whole seconds of an export's expiry: the fraction dropped, negative and
// NaN 0, beyond the range the largest time.
std::int64_t expiry_seconds(double value) {
    // NaN needs its own test, because every ordered comparison with it is false and it would
    // otherwise reach the cast.
    if (std::isnan(value) || value <= 0.0) return 0;
    // As a double this literal is exactly 2^63, one more than INT64_MAX. Hence ">=": casting 2^63
    // or more to a signed 64-bit integer is undefined. Below it the cast drops the fraction, so
    // 1700000000.9 gives 1700000000.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<std::int64_t>(value);
}

Result<StoredCookie> read_export_item(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"domain", "expirationDate", "hostOnly", "name", "path", "value"},
                                     "EditThisCookieItem");
    if (!record) return fail(std::move(record.error()));
    StoredCookie cookie;
    std::optional<double> expiration;
    TV_READ_MEMBER(cookie.domain, record->required<std::string>("domain"));
    TV_READ_MEMBER(expiration, record->optional<double>("expirationDate"));
    TV_READ_MEMBER(cookie.host_only, record->required<bool>("hostOnly"));
    TV_READ_MEMBER(cookie.name, record->required<std::string>("name"));
    TV_READ_MEMBER(cookie.path, record->required<std::string>("path"));
    TV_READ_MEMBER(cookie.value, record->required<std::string>("value"));
    cookie.expires = expiration ? expiry_seconds(*expiration) : kNoExpiryDate;
    while (cookie.domain.starts_with('.')) cookie.domain.erase(0, 1);
    return cookie;
}

}  // namespace

// Tries the text as a JSON export first and falls back to header text when either the JSON or its
// item list does not read. Names other than the four session names are dropped silently, and
// duplicates are all kept in their order.
std::vector<StoredCookie> cookies_of_import(std::string_view text) {
    std::vector<StoredCookie> kept;
    auto parsed = parse_strict_json(text);
    if (parsed) {
        auto items = api115_common::read_array_of(*parsed, "cookies", read_export_item);
        if (items) {
            for (auto& cookie : *items) {
                if (is_session_name(cookie.name)) kept.push_back(std::move(cookie));
            }
            // An export that reads well is final even when no session cookie was in it; the header
            // parsing below is then not tried.
            return kept;
        }
    }
    while (!text.empty()) {
        const auto end = text.find(';');
        const std::string_view piece = trimmed_text(text.substr(0, end));
        // Moves past the semicolon before any check, so the "continue" branches below still make
        // progress. Without a further semicolon the rest becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto equals = piece.find('=');
        // "UID=a=b" has two equals signs and is skipped, as is a piece with none. "CID=" passes
        // and gives an empty value.
        if (equals == std::string_view::npos || piece.find('=', equals + 1) != std::string_view::npos) continue;
        StoredCookie cookie;
        cookie.name = std::string(trimmed_text(piece.substr(0, equals)));
        cookie.value = std::string(trimmed_text(piece.substr(equals + 1)));
        if (!is_session_name(cookie.name)) continue;
        cookie.domain = cookie_domain_115();
        cookie.path = "/";
        cookie.expires = year_from_now();
        kept.push_back(std::move(cookie));
    }
    return kept;
}

namespace {

// ---- QR-code sign-in ----------------------------------------------------------

// A reply of the sign-in that does not read counts as a failed request.
CoreError undecodable_reply(std::string_view what) {
    return make_error(ErrorKind::HttpClientError, "error decoding response body of the " + std::string(what));
}

// A path segment made of the platform word: characters that would end or
// leave the segment are escaped.
std::string path_segment(std::string_view word) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : word) {
        // Taken as unsigned so that bytes from 0x80 up give table indexes 0 to 15 instead of
        // negative ones. A "/" is 0x2F, so its halves 2 and 15 give "%2F".
        const auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kDigits[b >> 4];
            out += kDigits[b & 0x0F];
        }
    }
    return out;
}

// The sign-in's own client and cookie jar; every reply's cookies land in
// the jar and go back with later requests that they cover.
class SignInSession {
public:
    // The timeout and the User-Agent are set once on the client and so cover each request of this
    // sign-in.
    explicit SignInSession(std::chrono::milliseconds timeout) {
        HttpClientOptions options;
        options.timeout = timeout;
        options.default_headers.set("User-Agent", kApi115UserAgent);
        client_ = HttpClient::create(std::move(options));
    }

    CookieJar& jar() { return jar_; }

    // The body of the reply, its status not looked at.
    Task<Result<std::string>> send(HttpRequest request) {
        // The full address is put together here, before the request is moved away, because the jar
        // needs it twice: to choose the cookies to send and to file those that come back.
        std::string target = request.url;
        if (!request.query.empty()) target += "?" + http_client::encode_form(request.query);
        const std::string cookies = jar_.cookie_header_for(target, now_seconds());
        if (!cookies.empty()) request.headers.set("Cookie", cookies);
        auto response = co_await client_->send(std::move(request));
        if (!response) co_return fail(std::move(response.error()));
        // Cookies are stored before the body is read, so they stay in the jar even if reading the
        // body then fails.
        for (const auto field : response->headers().get_all("Set-Cookie")) {
            jar_.store_set_cookie(field, target, now_seconds());
        }
        co_return co_await response->text(kSignInReplyLimit);
    }

private:
    std::shared_ptr<HttpClient> client_;
    CookieJar jar_;
};

HttpRequest get_request(std::string url, FormFields query = {}) {
    HttpRequest request;
    request.url = std::move(url);
    request.query = std::move(query);
    return request;
}

// The result of the send is dropped on purpose of the callers' flow: a receiver that has gone away
// does not stop the sign-in at these status messages, unlike at the QR image.
Task<void> emit(const ChannelSender<QrLoginEvent>& events, EventKind kind, std::string text) {
    QrLoginEvent event;
    event.kind = kind;
    event.text = std::move(text);
    (void)co_await events.send(std::move(event));
}

}  // namespace

// Fills a jar with the parsed cookies, stopping at the first one the jar refuses, then builds a
// session as a check. The session is dropped on return; its own error takes precedence over the
// removal error.
CoreError import_edit_this_cookie(std::string_view text, std::shared_ptr<const Cloud115Cipher> cipher) {
    CookieJar jar;
    for (auto& cookie : cookies_of_import(text)) {
        if (auto stored = jar.insert(std::move(cookie)); !stored) {
            return CoreError(ErrorKind::InvalidData, "load cookie error: " + stored.error().payload_text());
        }
    }
    auto api = Cloud115API::from_cookie_jar(jar, std::move(cipher));
    if (!api) return std::move(api.error());
    return removal_error();
}

// Runs token, QR image, polling, confirmation, login and membership in that order, and a failed
// request at any step ends it. The parameters are taken by value so that they live in the
// coroutine frame across every suspension.
Task<Result<SharedProvider>> qrcode_login_115(std::string platform, ChannelSender<QrLoginEvent> events,
                                              QrLoginLimits limits) {
    // The mapped word is used in two forms: escaped as a path segment in the addresses, and as it
    // stands in the login form's "app" field.
    const std::string app = platform == "linux" ? std::string("alipaymini") : platform;
    const std::string segment = path_segment(app);
    SignInSession session(limits.request_timeout);

    auto token_url = deployment_address(DeploymentUrl::Cloud115QrCode, "/api/1.0/" + segment + "/1.0/token");
    if (!token_url) co_return fail(std::move(token_url.error()));
    auto token_body = co_await session.send(get_request(*token_url));
    if (!token_body) co_return fail(std::move(token_body.error()));
    auto token = parse_qr_token_reply(*token_body);
    // An unreadable reply is reported as a failed request, while a readable one without data
    // becomes PermissionDenied. The login reply below is split the same way.
    if (!token) co_return fail(undecodable_reply("token request"));
    if (!token->data) co_return fail(ErrorKind::PermissionDenied, "error getting token_dadta");
    const QrTokenData code = std::move(*token->data);

    const std::string qr_base = deployment_url(DeploymentUrl::Cloud115QrCode);
    const std::string t1 = std::to_string(current_unix_seconds());
    const std::string t2 = std::to_string(current_unix_seconds());
    // encode_form with an empty name yields "=" and the encoded value; substr(1) cuts the "=",
    // leaving just the encoded uid. For a uid "ab" that is "=ab", then "ab".
    QrLoginEvent shown;
    shown.kind = EventKind::QrImageUrl;
    shown.text = qr_base + "/api/1.0/" + segment + "/1.0/qrcode?qrfrom=1&uid=" +
                 http_client::encode_form({{"", code.uid}}).substr(1) + "&_" + t1 + "&_t=" + t2;
    const bool sent = co_await events.send(std::move(shown));
    // Without a receiver nobody could see the code to scan it, so the sign-in stops before
    // polling.
    if (!sent) co_return fail(ErrorKind::GeneralFailure, "send to channel error");

    const std::string status_url = qr_base + "/get/status/";
    // Called anew for each request so that "_" carries the current time, while "time" stays the
    // one from the token. It holds a reference to "code", which outlives it in the same frame.
    auto status_query = [&code] {
        return FormFields{{"uid", code.uid},
                          {"sign", code.sign},
                          {"time", std::to_string(code.time)},
                          {"_", std::to_string(current_unix_seconds())}};
    };
    std::int32_t last_status = 0;
    // Ends early on status 1 alone. An unreadable reply or another status leads straight to the
    // next poll; a reply without data pauses first, at most five times 200 ms with the default
    // limits. A failed request ends the whole sign-in instead of using up a poll.
    for (int poll = 0; poll < kPollLimit; ++poll) {
        auto body = co_await session.send(get_request(status_url, status_query()));
        if (!body) co_return fail(std::move(body.error()));
        auto scan = parse_qr_scan_reply(*body);
        if (!scan) {
            TV_INFO(kTarget, "Error scan qrcode: {}", CoreError(ErrorKind::InvalidJsonString, reply_excerpt(*body)).display());
            continue;
        }
        if (!scan->data) {
            co_await clock().sleep(limits.no_data_pause);
            continue;
        }
        if (scan->data->status) {
            last_status = *scan->data->status;
            if (last_status == 1) break;
        }
    }
    // The event goes out before the error is returned, so the receiver sees "scan failed" ahead of
    // the end of the stream.
    if (last_status != 1) {
        co_await emit(events, EventKind::Status, "scan failed");
        co_return fail(ErrorKind::GeneralFailure, "qrscan error: scan failed");
    }
    co_await emit(events, EventKind::Status, "Confirm on mobile");
    // The body is not examined: a reply of any content lets the login go ahead, and its cookies
    // join the jar.
    auto confirmed = co_await session.send(get_request(status_url, status_query()));
    if (!confirmed) co_return fail(std::move(confirmed.error()));

    auto login_url = deployment_address(DeploymentUrl::Cloud115Passport, "/app/1.0/" + segment + "/1.0/login/qrcode");
    if (!login_url) co_return fail(std::move(login_url.error()));
    HttpRequest login_request;
    login_request.method = "POST";
    login_request.url = std::move(*login_url);
    http_client::set_form_body(login_request, {{"account", code.uid}, {"app", app}});
    auto login_body = co_await session.send(std::move(login_request));
    if (!login_body) co_return fail(std::move(login_body.error()));
    auto login = parse_qr_login_reply(*login_body);
    if (!login) co_return fail(undecodable_reply("login request"));
    // The service's own message is passed on when there is one, else "invalid data".
    if (!login->data) co_return fail(ErrorKind::PermissionDenied, login->message.value_or("invalid data"));

    auto membership_url = deployment_address(DeploymentUrl::Cloud115Membership, "/");
    if (!membership_url) co_return fail(std::move(membership_url.error()));
    FormFields membership_query{{"ct", "order"},
                                {"ac", "ninthget"},
                                {"user_id", std::to_string(login->data->user_id)},
                                {"count", "1"}};
    // The answer's content is not used either; the request matters for its cookies and because its
    // failure stops the sign-in.
    auto membership = co_await session.send(get_request(*membership_url, std::move(membership_query)));
    if (!membership) co_return fail(std::move(membership.error()));

    // Must come after the requests above, since the jar by then holds the cookies they set.
    auto api = Cloud115API::from_cookie_jar(session.jar(), configured_cloud115_cipher());
    if (!api) co_return fail(std::move(api.error()));
    co_return fail(removal_error());
}

}  // namespace cloudapi::storages::api115
