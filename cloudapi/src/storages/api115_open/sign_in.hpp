// Adding a 115 open-platform account: by a device code shown as a QR code
// and confirmed in the provider's app (PKCE), or from tokens the client
// already holds. With sync_with_cloud on, the refresh token goes to the
// token relay and the account keeps none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/open_records.hpp"
#include "accounts/qr_login.hpp"
#include "kit/channel.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using accounts::QrLoginEvent;
using kit::ChannelSender;
using kit::Result;
using kit::Task;
using vfs::provider::SharedProvider;

// 43 to 128 characters drawn uniformly from A-Z a-z 0-9 "-._~" by a
// cryptographically strong generator.
std::string generate_code_verifier();
// Standard Base64 (with "=") of the SHA-256 of the verifier.
std::string make_code_challenge(std::string_view verifier);

struct QrSignInLimits {
    // Each request of the sign-in; a poll that runs out counts as no news.
    std::chrono::milliseconds request_timeout{60 * 1000};
    // The whole wait for the user's confirmation.
    std::chrono::milliseconds polling_deadline{10 * 60 * 1000};
};

// The QR routine: QR text first, then "Confirm on mobile" (or the
// platform's own line) while scanned, "Confirmed", and the signed-in account
// once its tokens are at the relay (when sync_with_cloud is on). Registration
// is the caller's. Any status but 1 and 2 fails with "Unknown status"; a poll
// that fails in transport ends the sign-in; after the deadline it fails with
// "qrcode login timed out".
Task<Result<SharedProvider>> login_115open_qrcode(ChannelSender<QrLoginEvent> events,
                                                  QrSignInLimits limits = {});

// The account of tokens the client holds: checked with "/open/user/info",
// its tokens handed to the relay when sync_with_cloud is on. A negative
// lifetime counts as 0.
Task<Result<std::shared_ptr<Cloud115OpenAPI>>> sign_in_115open_with_tokens(std::string access_token,
                                                                           std::string refresh_token,
                                                                           std::int64_t expires_in);

}  // namespace cloudapi::storages::api115_open
