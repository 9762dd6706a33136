// The saved sign-in "tavrinconf.json": the account-service user name and the
// password sealed with the settings key, so that the next start signs in
// without the user. Also the device-account reply, whose two values are
// sealed with the API key and the user name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Result;
using kit::Task;
using kit::VoidResult;

struct LoginInfo {
    std::string username;
    // A plain password is accepted on reading and never written.
    std::optional<std::string> password;
    std::optional<std::string> password_encrypted;

    bool operator==(const LoginInfo&) const = default;
};

struct DeviceLoginResponse {
    std::string username_encrypted;
    std::string password_encrypted;
};

// One JSON object; unknown keys skipped, duplicates refused; every failure
// is InvalidJsonString carrying the text.
Result<LoginInfo> parse_login_info(std::string_view text);
Result<DeviceLoginResponse> parse_device_login_response(std::string_view text);

// The file form: "username" then "password_encrypted", two-space pretty
// JSON, no line break at the end.
Result<std::string> serialize_login_info(const LoginInfo& info);

// The password sealed with the client's settings key, as Base64.
Result<std::string> encrypt_with_settings_key(const QuilmarClient& client, std::string_view text);
// The reverse; invalid UTF-8 becomes U+FFFD.
Result<std::string> decrypt_saved_password(const QuilmarClient& client, std::string_view text);

// Writes "tavrinconf.json" (atomically, mode 0600) from the client's user
// name and password. PermissionDenied "save config file username is none"
// / "save config file password is none"; Io; JsonError.
Task<VoidResult> save_config_file(QuilmarClient& client);

// Start-up step: reads "tavrinconf.json" into the client's user name and
// password. A plain "password" is stored and the file rewritten sealed.
// Io for a missing or unreadable file, InvalidJsonString, InvalidData
// "password not found".
Task<VoidResult> restore_saved_sign_in(QuilmarClient& client);

// The user name and password of a device-account reply: the user name
// sealed with the API key, the password with the user name.
struct DeviceCredentials {
    std::string username;
    std::string password;
};
Result<DeviceCredentials> decrypt_device_login_response(const QuilmarClient& client,
                                                        const DeviceLoginResponse& response);

}  // namespace cloudapi::accounts
