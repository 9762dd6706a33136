/*
 * Signs a user in to the open platform, either by QR code or with tokens already at hand, and
 * builds the account object. The QR path makes a verifier and its challenge, fetches a device
 * code, shows it through the event channel, polls until the user confirms, and trades the code and
 * verifier for tokens. Both paths then ask for the user info, whose id names the account, and with
 * syncing on push the tokens to the relay before the account is returned. A failure at any of
 * these steps ends the sign-in without an account.
 */
#include "storages/api115_open/sign_in.hpp"

#include <array>
#include <utility>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "storages/api115_open/reply_envelope.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::api115_open {

using accounts::QrLoginEvent;
using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpMethod;
using http_client::HttpRequest;
using kit::ChannelSender;
using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::saturating_add;
using settings::DeploymentUrl;
using settings::deployment_address;
using settings::get_sync_with_cloud;
using vfs::provider::SharedProvider;

namespace {

using EventKind = QrLoginEvent::Kind;

// The 66 characters PKCE allows in a code verifier; none of them needs escaping in a form body.
constexpr std::string_view kVerifierAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// 1048576, the limit send_direct sets when it reads a reply's text.
constexpr std::size_t kSignInReplyLimit = 1 << 20;

// A uniform draw from [0, bound) of the strong generator: draws that would
// favour the low values are thrown away.
std::uint32_t uniform_below(std::uint32_t bound) {
    // The largest multiple of bound that fits, so each remainder is equally likely. For bound 66
    // it is 4294967292, and only the four values from there up are redrawn. bound must not be
    // zero.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::uint32_t value = 0;
        // A failed draw is repeated, so the initial zero is never taken for a random value.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) continue;
        if (value < limit) return value % bound;
    }
}

// Tells a request that merely ran out of time from other client failures; get_if gives null for
// another kind of payload, so it is tested before the code is read.
bool timed_out(const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return error.kind() == ErrorKind::HttpClientError && facility && facility->code == CURLE_OPERATION_TIMEDOUT;
}

// A sign-in reply: the envelope's data, "No data in response", or the
// platform's refusal as CloudApiError without a user.
template <class T, class Reader>
Result<T> read_sign_in_reply(const std::string& body, Reader read_data, bool log_error) {
    // Same order of checks as judge_reply, but with no retry: each refusal goes straight back to
    // the caller.
    auto envelope = deserialize_common_response<T>(body, read_data);
    if (envelope) {
        if (!envelope->state) return fail(cloud115open_error("", envelope->code, envelope->message.value_or("")));
        if (!envelope->data) return fail(ErrorKind::GeneralFailure, "No data in response");
        return std::move(*envelope->data);
    }
    // Reached when the envelope or its data did not read, so the text is tried as one of the error
    // bodies.
    auto error = parse_115open_error(body);
    if (!error) return fail(std::move(error.error()));
    if (log_error) TV_ERROR(kTarget, "115 refresh_token error: {}", error->message);
    return fail(cloud115open_error("", error->code, std::move(error->message)));
}

// Uses the client itself, adding neither the platform's user agent nor a token; the device-code
// request and the status polls go this way.
Task<Result<std::string>> send_direct(std::shared_ptr<HttpClient> client, HttpRequest request) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    co_return co_await response->text(kSignInReplyLimit);
}

// The result of the send is ignored on purpose: a receiver that has gone away does not interrupt
// the polling. Only the event with the QR text is checked for that.
Task<void> emit(const ChannelSender<QrLoginEvent>& events, EventKind kind, std::string text) {
    QrLoginEvent event;
    event.kind = kind;
    event.text = std::move(text);
    (void)co_await events.send(std::move(event));
}

// Serves both sign-in paths and doubles as a test of the access token, since a refused token
// yields no account id.
Task<Result<UserInfo>> fetch_user_info(std::shared_ptr<HttpClient> client, std::string access_token) {
    auto url = deployment_address(DeploymentUrl::Cloud115OpenApi, "/open/user/info");
    if (!url) co_return fail(std::move(url.error()));
    auto body = co_await send_115open_request(std::move(client), HttpMethod::Get, std::move(*url), std::nullopt,
                                              std::nullopt, std::move(access_token));
    if (!body) co_return fail(std::move(body.error()));
    co_return read_sign_in_reply<UserInfo>(*body, read_user_info, false);
}

std::shared_ptr<HttpClient> sign_in_client(std::chrono::milliseconds timeout) {
    HttpClientOptions options;
    options.timeout = timeout;
    return HttpClient::create(std::move(options));
}

// Waits for the user's confirmation; success once the status is 2.
Task<VoidResult> poll_until_confirmed(const ChannelSender<QrLoginEvent>& events, std::shared_ptr<HttpClient> client,
                                      const AuthDeviceCodeData& code, QrSignInLimits limits) {
    auto url = deployment_address(DeploymentUrl::Cloud115OpenQrCode, "/get/status/");
    if (!url) co_return fail(std::move(url.error()));
    // Fixed once for the whole wait and checked only before a request, so the wait can overrun by
    // one request and one pause.
    const auto deadline = clock().now() + limits.polling_deadline;
    for (;;) {
        if (clock().now() >= deadline) co_return fail(ErrorKind::GeneralFailure, "qrcode login timed out");
        HttpRequest request;
        request.url = *url;
        request.query = {{"uid", code.uid}, {"time", std::to_string(code.time)}, {"sign", code.sign}};
        auto body = co_await send_direct(client, std::move(request));
        // A timeout only means there is no answer yet and leads to another poll; other failures
        // end the sign-in.
        if (!body && !timed_out(body.error())) co_return fail(std::move(body.error()));
        if (body) {
            auto status = api115_common::read_reply_text(*body, read_qr_code_status);
            // A reply that does not read, or has no data, falls through to the pause and is asked
            // for again.
            if (status && status->data) {
                const auto& data = *status->data;
                // Sent for each poll that reports 1, so the receiver may get the same text several
                // times.
                if (data.status == 1) {
                    co_await emit(events, EventKind::Status, data.msg.value_or("Confirm on mobile"));
                } else if (data.status == 2) {
                    co_await emit(events, EventKind::Status, "Confirmed");
                    co_return VoidResult{};
                } else {
                    co_await emit(events, EventKind::Status, "Unknown status: " + std::to_string(data.status));
                    co_return fail(ErrorKind::GeneralFailure, "Unknown status");
                }
            }
        }
        // Also follows a timed-out request, which keeps the loop from sending polls back to back.
        co_await clock().sleep(std::chrono::seconds(1));
    }
}

}  // namespace

std::string generate_code_verifier() {
    // The draw covers 0 to 85, so the length lies between 43 and 128, the range PKCE sets for a
    // verifier.
    const std::uint32_t length = 43 + uniform_below(128 - 43 + 1);
    std::string verifier;
    verifier.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        verifier += kVerifierAlphabet[uniform_below(static_cast<std::uint32_t>(kVerifierAlphabet.size()))];
    }
    return verifier;
}

// Hashes the verifier with SHA-256 and encodes the raw digest bytes, not their hex form, as padded
// Base64: 32 bytes become 44 characters, the last one "=".
std::string make_code_challenge(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes but does not count in its result.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
}

Task<Result<SharedProvider>> login_115open_qrcode(ChannelSender<QrLoginEvent> events, QrSignInLimits limits) {
    // Stays local until the token exchange; the first request carries only the challenge derived
    // from it. Both must come from the same run, or the exchange cannot match them.
    const std::string verifier = generate_code_verifier();
    const std::string challenge = make_code_challenge(verifier);
    auto client = sign_in_client(limits.request_timeout);

    auto device_url = deployment_address(DeploymentUrl::Cloud115OpenPassport, "/open/authDeviceCode");
    if (!device_url) co_return fail(std::move(device_url.error()));
    HttpRequest device_request;
    device_request.method = "POST";
    device_request.url = std::move(*device_url);
    http_client::set_form_body(device_request, {{"client_id", cloud115_app_id()},
                                                {"code_challenge", challenge},
                                                {"code_challenge_method", "sha256"}});
    auto device_body = co_await send_direct(client, std::move(device_request));
    if (!device_body) co_return fail(std::move(device_body.error()));
    auto device = api115_common::read_reply_text(*device_body, read_auth_device_code_result);
    if (!device) co_return fail(std::move(device.error()));
    if (!device->data) co_return fail(ErrorKind::GeneralFailure, "No data in response");
    // Kept for the rest of the coroutine: the poll borrows it by reference and the token exchange
    // needs its uid.
    const AuthDeviceCodeData code = std::move(*device->data);

    QrLoginEvent shown;
    shown.kind = EventKind::QrText;
    shown.text = code.qrcode;
    // With the receiver gone nobody can see the code, so the sign-in stops instead of polling
    // until the deadline.
    const bool sent = co_await events.send(std::move(shown));
    if (!sent) co_return fail(ErrorKind::GeneralFailure, "channel closed");

    auto confirmed = co_await poll_until_confirmed(events, client, code, limits);
    if (!confirmed) co_return fail(std::move(confirmed.error()));

    auto token_url = deployment_address(DeploymentUrl::Cloud115OpenPassport, "/open/deviceCodeToToken");
    if (!token_url) co_return fail(std::move(token_url.error()));
    FormFields token_form = {{"uid", code.uid}, {"code_verifier", verifier}};
    // No access token is passed, as this is the request that obtains it.
    auto token_body = co_await send_115open_request(client, HttpMethod::Post, std::move(*token_url), std::nullopt,
                                                    std::move(token_form), std::nullopt);
    if (!token_body) co_return fail(std::move(token_body.error()));
    auto tokens = read_sign_in_reply<DeviceCodeToTokenData>(*token_body, read_device_code_to_token_data, true);
    if (!tokens) co_return fail(std::move(tokens.error()));

    auto info = co_await fetch_user_info(client, tokens->access_token);
    if (!info) co_return fail(std::move(info.error()));
    const std::string user_id = std::to_string(info->user_id);

    const bool sync = get_sync_with_cloud();
    // With syncing on, the account is built without a refresh token, which goes to the relay
    // instead. The expiry is absolute: a lifetime of 7200 received at 1000 is stored as 8200.
    Cloud115OpenLogin login{tokens->access_token, sync ? std::string() : tokens->refresh_token,
                            saturating_add(current_unix_seconds(), tokens->expires_in)};
    if (sync) {
        // Awaited, and a failure is final: the account holds no refresh token of its own, so
        // without the relay it could not renew its access.
        auto pushed = co_await push_115open_tokens(user_id, *tokens);
        if (!pushed) co_return fail(std::move(pushed.error()));
        TV_INFO(kTarget, "115open {} added by qr scan, send fresh token to server success", user_id);
    }
    co_return SharedProvider(Cloud115OpenAPI::create(user_id, std::move(login), sync));
}

Task<Result<std::shared_ptr<Cloud115OpenAPI>>> sign_in_115open_with_tokens(std::string access_token,
                                                                           std::string refresh_token,
                                                                           std::int64_t expires_in) {
    auto client = sign_in_client(QrSignInLimits{}.request_timeout);
    auto info = co_await fetch_user_info(client, access_token);
    if (!info) co_return fail(std::move(info.error()));
    const std::string user_id = std::to_string(info->user_id);
    // A negative lifetime counts as already expired. Cast directly, -5 would become a number near
    // 2^64 and the token would seem valid for ever.
    const std::uint64_t lifetime = expires_in < 0 ? 0 : static_cast<std::uint64_t>(expires_in);

    const bool sync = get_sync_with_cloud();
    // Copies both strings, and has to come before the block below, which moves them away.
    Cloud115OpenLogin login{access_token, sync ? std::string() : refresh_token,
                            saturating_add(current_unix_seconds(), lifetime)};
    if (sync) {
        DeviceCodeToTokenData tokens{std::move(access_token), std::move(refresh_token), lifetime};
        auto pushed = co_await push_115open_tokens(user_id, std::move(tokens));
        if (!pushed) co_return fail(std::move(pushed.error()));
        TV_INFO(kTarget, "115open {} added by oauth2, send fresh token to server success", user_id);
    }
    co_return Cloud115OpenAPI::create(user_id, std::move(login), sync);
}

}  // namespace cloudapi::storages::api115_open
