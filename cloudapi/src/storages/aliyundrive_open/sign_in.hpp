// Adding an Aliyun Drive account: by a QR code scanned with the provider's
// app, from OAuth tokens, or from a code exchanged at the token relay. Each
// ends with a set-up account ready for registration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "accounts/qr_login.hpp"
#include "kit/channel.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::QrLoginEvent;
using kit::ChannelSender;
using kit::Result;
using kit::Task;
using vfs::provider::SharedProvider;

// How often and how long the QR code's status is asked for.
struct AliyunQrPolling {
    std::chrono::milliseconds pause{1000};
    std::chrono::milliseconds limit{10 * 60 * 1000};
};

// The QR routine: the relay's "/qrcode_url" gives the code's id, the image
// link {api}/oauth/qrcode/{sid} goes out first, the status is asked for
// once a second ("confirm on mobile app" after a scan) until the user
// confirms, then the code is exchanged at the relay and the account set
// up. Fixed texts end the stream: "not implemented" without the open API,
// "QRCode expired" (also after 10 minutes), "oops! please retry" for a
// confirmation without a code; another status fails with PermissionDenied
// "qrcode scan failed".
Task<Result<SharedProvider>> aliyundrive_qrcode_login(ChannelSender<QrLoginEvent> events,
                                                      bool use_open_api, AliyunDriveEndpoints endpoints,
                                                      AliyunQrPolling polling = {});

// An account from tokens the client holds, set up.
Task<Result<std::shared_ptr<AliyunDriveOpenAPI>>> aliyundrive_sign_in_with_tokens(
    std::string access_token, std::string refresh_token, std::int64_t expires_in,
    AliyunDriveEndpoints endpoints);

// An account from a code exchanged at the relay (grant
// "authorization_code"), set up.
Task<Result<std::shared_ptr<AliyunDriveOpenAPI>>> aliyundrive_sign_in_with_code(std::string code,
                                                                                AliyunDriveEndpoints endpoints);

}  // namespace cloudapi::storages::aliyundrive_open
