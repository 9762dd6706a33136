/*
 * Signs a user in, by QR code, by authorization code or by tokens, each way feeding the next. The
 * QR login gets a code address from the relay, sends it to the client as an event and polls the
 * platform until the scan yields an authorization code. That code is traded at the relay for
 * tokens, and the tokens become a storage that is handed out only after its init succeeds.
 * Progress and some failures go out as events, while the final outcome is the returned result.
 */
#include "storages/aliyundrive_open/sign_in.hpp"

#include <chrono>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "storages/aliyundrive_open/records.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::QrLoginEvent;
using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::kReplyBodyLimit;
using http_client::shared_client_options;
using kit::ChannelSender;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;
using settings::address_not_set;
using vfs::provider::SharedProvider;

namespace {

using Kind = QrLoginEvent::Kind;

// A fresh client with the default settings (proxies from the environment),
// apart from the shared ones of the storages.
std::shared_ptr<HttpClient> new_default_http_client() {
    return HttpClient::create(shared_client_options(true, true));
}

// Only a failed send or body read is an error here. The HTTP status is not examined, so the body
// of a refusal reaches parse_reply, which fails unless it holds the expected fields.
Task<Result<std::string>> get_text(const std::shared_ptr<HttpClient>& client, std::string url) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return co_await reply->text(kReplyBodyLimit);
}

Task<void> send_event(const ChannelSender<QrLoginEvent>& events, Kind kind, std::string text) {
    QrLoginEvent event;
    event.kind = kind;
    event.text = std::move(text);
    // A client that has gone does not stop the sign-in.
    (void)co_await events.send(std::move(event));
}

// Percent-encodes all but the unreserved characters, so a value stays one path segment: "a/b"
// becomes "a%2Fb" and cannot add a level to the URL.
std::string segment(const std::string& value) {
    return boost::urls::encode(value, boost::urls::unreserved_chars);
}

CoreError scan_failed() { return CoreError(ErrorKind::PermissionDenied, "qrcode scan failed"); }

}  // namespace

Task<Result<std::shared_ptr<AliyunDriveOpenAPI>>> aliyundrive_sign_in_with_tokens(std::string access_token,
                                                                                  std::string refresh_token,
                                                                                  std::int64_t expires_in,
                                                                                  AliyunDriveEndpoints endpoints) {
    auto storage = AliyunDriveOpenAPI::from_tokens(std::move(access_token), std::move(refresh_token), expires_in,
                                                   std::move(endpoints));
    if (auto ready = co_await storage->init(); !ready) co_return fail(std::move(ready.error()));
    co_return storage;
}

Task<Result<std::shared_ptr<AliyunDriveOpenAPI>>> aliyundrive_sign_in_with_code(std::string code,
                                                                                AliyunDriveEndpoints endpoints) {
    // Copied, not moved, because endpoints is needed whole for the storage below.
    std::string relay = endpoints.relay_base;
    auto tokens = co_await refresh_aliyundrive_token(new_default_http_client(), std::move(relay),
                                                     "authorization_code", std::move(code));
    if (!tokens) co_return fail(std::move(tokens.error()));
    // The relay's lifetime is unsigned and the storage takes a signed one. 7200 passes through
    // unchanged, while 2^63 is capped at INT64_MAX; a plain cast would turn it negative.
    const auto lifetime = tokens->expires_in > static_cast<std::uint64_t>(INT64_MAX)
                              ? INT64_MAX
                              : static_cast<std::int64_t>(tokens->expires_in);
    co_return co_await aliyundrive_sign_in_with_tokens(std::move(tokens->access_token),
                                                       std::move(tokens->refresh_token), lifetime,
                                                       std::move(endpoints));
}

Task<Result<SharedProvider>> aliyundrive_qrcode_login(ChannelSender<QrLoginEvent> events, bool use_open_api,
                                                      AliyunDriveEndpoints endpoints, AliyunQrPolling polling) {
    if (!use_open_api) {
        co_await send_event(events, Kind::Error, "not implemented");
        co_return fail(ErrorKind::Unsupported, "not implemented");
    }
    if (endpoints.relay_base.empty() || endpoints.api_base.empty()) {
        // Neither the code nor its status can be had without both hosts.
        const char* variable = endpoints.api_base.empty() ? kAliyunDriveApiVariable : "TOKEN_RELAY_URL";
        co_return std::unexpected(address_not_set(variable));
    }
    auto client = new_default_http_client();
    auto issued = co_await get_text(client, endpoints.relay_base + "/qrcode_url");
    if (!issued) co_return fail(std::move(issued.error()));
    auto qr = parse_reply<QRCodeResult>(*issued);
    if (!qr) co_return fail(std::move(qr.error()));
    // Encoded once, since it goes into both the address shown to the user and the one polled.
    const std::string sid = segment(qr->sid);
    QrLoginEvent shown;
    shown.kind = Kind::QrImageUrl;
    shown.text = endpoints.api_base + "/oauth/qrcode/" + sid;
    const bool sent = co_await events.send(std::move(shown));
    // Unlike in send_event, a failed send ends the sign-in: without the address nobody can scan
    // the code, and polling would only run to the limit.
    if (!sent) co_return fail(ErrorKind::GeneralFailure, "send to channel error");

    // The limit is tested only before a poll, so a request or pause under way is not cut short.
    // With a limit of 10 s, a pause of 3 s and instant replies, polls run at 0, 3, 6 and 9 s and
    // the check at 12 s ends the login.
    const auto deadline = clock().now() + polling.limit;
    std::string code;
    for (;;) {
        if (clock().now() >= deadline) {
            co_await send_event(events, Kind::Error, "QRCode expired");
            co_return fail(scan_failed());
        }
        auto answer = co_await get_text(client, endpoints.api_base + "/oauth/qrcode/" + sid + "/status");
        if (!answer) co_return fail(std::move(answer.error()));
        auto status = parse_reply<QRProgressStatus>(*answer);
        if (!status) co_return fail(std::move(status.error()));
        if (status->status == "LoginSuccess") {
            // Success without a code leaves nothing to trade for tokens, so it ends as a failed
            // scan.
            if (!status->auth_code) {
                co_await send_event(events, Kind::Error, "oops! please retry");
                co_return fail(scan_failed());
            }
            code = std::move(*status->auth_code);
            break;
        }
        if (status->status == "QRCodeExpired") {
            co_await send_event(events, Kind::Error, "QRCode expired");
            co_return fail(scan_failed());
        }
        if (status->status == "ScanSuccess") {
            // Sent on every poll that finds this status, so the client may get the same text
            // several times before the user confirms.
            co_await send_event(events, Kind::Status, "confirm on mobile app");
        } else if (status->status != "WaitLogin") {
            // A status not known here stops the polling at once; the caller learns of it from the
            // returned error, as no event is sent.
            co_return fail(scan_failed());
        }
        co_await clock().sleep(polling.pause);
    }
    // endpoints may be moved only now, after the loop that builds its URLs from it.
    auto storage = co_await aliyundrive_sign_in_with_code(std::move(code), std::move(endpoints));
    if (!storage) co_return fail(std::move(storage.error()));
    co_return SharedProvider(std::move(*storage));
}

}  // namespace cloudapi::storages::aliyundrive_open
