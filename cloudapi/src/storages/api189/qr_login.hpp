// Adding a 189 Cloud account by a QR code scanned with the provider's app:
// the PC login page gives the sign-in parameters, the sign-in host a QR
// code whose image address goes to the client, the scan state is polled
// until the user confirms on the phone, and the redirect address it then
// gives is exchanged for the account's sessions.
#pragma once

#include <chrono>
#include <memory>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/hosts.hpp"
#include "accounts/qr_login.hpp"
#include "kit/channel.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api189 {

using accounts::QrLoginEvent;
using kit::ChannelSender;
using kit::Result;
using kit::Task;

struct Cloud189SignInLimits {
    // Each request of the sign-in, reply body included.
    std::chrono::milliseconds request_timeout{60'000};
    // Polling ends when no answer said "scanned, waiting for confirmation"
    // for this long.
    std::chrono::milliseconds scan_window{61'000};
    // Polling ends after this long in all, however often the code was
    // scanned: a host that keeps answering "waiting" must not hold the
    // sign-in for ever.
    std::chrono::milliseconds polling_limit{600'000};
};

// Sends the QR image address first, "Wait for confirm" for every answer
// that the code was scanned, "Error" before failing on a declined scan and
// Done before it returns the account. Failed sends are ignored.
Task<Result<std::shared_ptr<Cloud189API>>> qrcode_login_189(Cloud189Hosts hosts,
                                                           ChannelSender<QrLoginEvent> progress,
                                                           Cloud189SignInLimits limits = {});

}  // namespace cloudapi::storages::api189
