// The two ways of adding a 115 web account, both of which now stop once the
// session has been built: the storage is retired, so they end with the
// removal error and nothing is registered or saved.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/api.hpp"
#include "storages/api115/cipher.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "kit/core_error.hpp"
#include "accounts/qr_login.hpp"
#include "kit/channel.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115 {

using accounts::QrLoginEvent;
using kit::ChannelSender;
using kit::CoreError;
using kit::Result;
using kit::Task;
using vfs::provider::SharedProvider;

// A pasted cookie list: a JSON array of browser-export items (objects with
// domain, expirationDate, hostOnly, name, path, value, or arrays of those
// six values), else a cookie header text ("name=value; ..."). Only CID,
// UID, SEID and KID are kept. Always an error: InvalidData "load cookie
// error: ..." when the jar refuses a cookie, the session's own error, or
// the removal error.
// The session cookies of a pasted list, in order: from an export, each
// item's domain without leading dots, its host-only flag, path and expiry
// (whole seconds; negative or NaN 0, beyond the range the largest time,
// none 2042-04-05 04:33:23 UTC); from a header text, pieces of exactly one
// "=" filed for the service's domain, path "/", a year from now.
std::vector<StoredCookie> cookies_of_import(std::string_view text);

CoreError import_edit_this_cookie(std::string_view text, std::shared_ptr<const Cloud115Cipher> cipher);

struct QrLoginLimits {
    // Every request of the sign-in, the confirmation wait, login and
    // membership request included.
    std::chrono::milliseconds request_timeout{60 * 1000};
    // The pause after a status reply without data.
    std::chrono::milliseconds no_data_pause{200};
};

// The QR-code sign-in: the QR image address first, then "Confirm on
// mobile" once scanned (or "scan failed" after five polls without it);
// after the login the session is built from the sign-in's own cookie jar
// and dropped. Always fails: the removal error at the end, or the error
// that stopped it earlier (the caller turns it into the stream's failure
// item). The platform word "linux" is sent as "alipaymini".
Task<Result<SharedProvider>> qrcode_login_115(std::string platform,
                                              ChannelSender<QrLoginEvent> events,
                                              QrLoginLimits limits = {});

}  // namespace cloudapi::storages::api115
