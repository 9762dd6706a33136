// The access token: the check before every request and its renewal
// through the token relay.
#include <chrono>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "accounts/account_registration.hpp"
#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/login_records.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"
#include "kit/saturating.hpp"
#include "storages/aliyundrive_open/log_target.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::save_cloudapi_data_in_background;
using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::kReplyBodyLimit;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::http_reason_phrase;
using kit::make_error;
using kit::saturating_add;
using settings::DeploymentUrl;
using settings::address_not_set;
using settings::deployment_url_variable;

namespace {

// In seconds. A token with ten seconds or fewer left counts as expired: at 1000, one that ends at
// 1010 is renewed and one that ends at 1011 is still used.
constexpr std::uint64_t kValidityMargin = 10;
// In seconds, 30 days, counted from the moment renew_token stores a refresh token.
constexpr std::uint64_t kRefreshTokenLifetime = 2'592'000;
// Counts the first request too, so a relay that keeps failing costs four pauses, 2 seconds in sum.
constexpr int kRelayAttempts = 5;
constexpr auto kRelayPause = std::chrono::milliseconds(500);

// An error text with every trace of the secret value (raw and encoded)
// and of the relay address masked.
std::string scrub(std::string text, const std::string& value, const std::string& encoded,
                  const std::string& url) {
    // The address comes first because it contains the encoded value. Masking that part earlier
    // would break up the address, and the search for it as a whole would no longer find it.
    for (const std::string* secret : {&url, &encoded, &value}) {
        // An empty needle matches at each position, so the loop below would insert masks without
        // end.
        if (secret->empty()) continue;
        for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
            text.replace(at, secret->size(), http_client::kRedacted);
            // Step over the mask, so a secret that happens to occur inside the mask text is not
            // matched again.
            at += http_client::kRedacted.size();
        }
    }
    return text;
}

}  // namespace

// Asks the relay to trade `value` for tokens. A failed send or a refusing status is tried again; a
// body that can't be read, or a success reply that can't be parsed, ends the call at once. Error
// texts built from relay output pass through scrub, since the value is part of the address.
Task<Result<RefreshTokenResult>> refresh_aliyundrive_token(std::shared_ptr<HttpClient> client,
                                                                        std::string relay_base,
                                                                        std::string grant,
                                                                        std::string value) {
    if (relay_base.empty()) {
        co_return std::unexpected(address_not_set(deployment_url_variable(DeploymentUrl::TokenRelay)));
    }
    // Characters outside the unreserved set are percent-encoded so that the value stays one path
    // segment: "a/b" becomes "a%2Fb".
    const std::string encoded = boost::urls::encode(value, boost::urls::unreserved_chars);
    const std::string url = relay_base + "/access_token/" + grant + "/" + encoded;
    std::optional<CoreError> last;
    for (int attempts_left = kRelayAttempts;;) {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        auto reply = co_await client->send(std::move(request));
        if (!reply) {
            last = CoreError(ErrorKind::PermissionDenied,
                             "refresh token error: " + scrub(reply.error().display(), value, encoded, url));
        } else {
            auto body = co_await reply->text(kReplyBodyLimit);
            if (!body) {
                CoreError error = body.error();
                co_return fail(make_error(error.kind(), scrub(error.payload_text(), value, encoded, url)));
            }
            if (reply->is_success()) {
                auto record = parse_reply<RefreshTokenResult>(*body);
                if (!record) {
                    // The body may hold tokens: they never reach an error text.
                    co_return fail(ErrorKind::InvalidJsonString,
                                   http_client::reply_excerpt(scrub(*body, value, encoded, url)));
                }
                co_return record;
            }
            last = CoreError(ErrorKind::PermissionDenied,
                             fmt::format("refresh token error, status: {} {}, text: {}", reply->status(),
                                         http_reason_phrase(reply->status()),
                                         http_client::reply_excerpt(scrub(*body, value, encoded, url))));
        }
        // Both ways to reach this line have just set `last`, so it holds the newest failure.
        if (--attempts_left <= 0) co_return fail(std::move(*last));
        co_await clock().sleep(kRelayPause);
    }
}

// Called with the token a request was refused with, or with nothing for the plain expiry check.
// The permit is held until the coroutine ends, renewal included.
Task<VoidResult> AliyunDriveOpenAPI::ensure_access_token(std::optional<std::string> rejected) {
    auto permit = co_await refresh_token_semaphore_->acquire();
    // Read after the permit is granted, so a caller that waited sees what an earlier renewal
    // stored.
    const AliyunDriveLoginInfo login = login_info_->get();
    const std::string token = access_token_->get();
    // Only a refusal of the token still stored forces a renewal: callers
    // refused together renew once.
    const bool refused = rejected && *rejected == token;
    // Example: two callers are refused with T1 and the first stores T2. For the second, T1 no
    // longer equals the stored token, so T2 passes here if its expiry is far enough off.
    if (!refused && !token.empty() &&
        login.expires > saturating_add(current_unix_seconds(), kValidityMargin)) {
        co_return VoidResult{};
    }
    co_return co_await renew_token(login);
}

// Works on the copy of the login taken under the caller's permit. A failed renewal returns before
// anything is stored, so the old token and expiry stay.
Task<VoidResult> AliyunDriveOpenAPI::renew_token(AliyunDriveLoginInfo login) {
    TV_DEBUG(kTarget, "aliyundrive {} access_token expired, reget it", username_);
    auto reply = co_await refresh_aliyundrive_token(http_client(), endpoints_->relay_base, "refresh_token",
                                                    login.refresh_token);
    if (!reply) {
        TV_ERROR(kTarget, "refresh_token error: {}", reply.error().diagnostic());
        co_return fail(std::move(reply.error()));
    }
    TV_DEBUG(kTarget, "aliyundrive {} access_token refreshed", username_);
    const std::uint64_t now = current_unix_seconds();
    // Saturating, so a huge expires_in ends at the maximum instead of wrapping round to a moment
    // in the past.
    const std::uint64_t expires = saturating_add(now, reply->expires_in);
    access_token_->set(reply->access_token);
    // A relay that hands out a new refresh token may have spent the old
    // one: keep the new one at once, not only when the old one is due.
    const bool take_new = login.refresh_token_expires <= now || reply->refresh_token != login.refresh_token;
    // An unchanged refresh token also takes this path once its own term is over, and then gets a
    // fresh 30 days.
    if (take_new) {
        login_info_->with_write([&](AliyunDriveLoginInfo& record) {
            record.expires = expires;
            record.refresh_token = reply->refresh_token;
            record.refresh_token_expires = saturating_add(now, kRefreshTokenLifetime);
        });
        TV_DEBUG(kTarget, "saving new refresh_token");
        // Started after the record is written, so the save finds the new refresh token in it.
        save_cloudapi_data_in_background(true);
    } else {
        // The refresh token is unchanged and not yet due, so only the expiry moves and no save is
        // started here.
        login_info_->with_write([&](AliyunDriveLoginInfo& record) { record.expires = expires; });
    }
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::aliyundrive_open
