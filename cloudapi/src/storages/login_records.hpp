// The saved login records of the cloud storages, read back from their
// MessagePack form (msgpack_record.hpp gives the accepted encodings). A
// missing number with a default takes the current Unix time in whole
// seconds (0 before 1970), read separately for each such field.
//
// OneDrive, Google Drive and 189 Cloud also accept their older record: when
// the current one does not read, the bytes are read again as the older one,
// whose failure is then the one reported, and a success is converted.
//
// Every reader fails with MessagePackError and the reader's text; nothing
// is returned in part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages {

using kit::Result;

struct OneDriveLoginInfo {
    std::string refresh_token;
    std::uint64_t refresh_token_expires = 0;

    bool operator==(const OneDriveLoginInfo&) const = default;
};

// The older record of OneDrive and of Google Drive.
struct RefreshTokenLoginInfo {
    std::string refresh_token;

    bool operator==(const RefreshTokenLoginInfo&) const = default;
};

struct GoogleDriveLoginInfo {
    std::string refresh_token;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;

    bool operator==(const GoogleDriveLoginInfo&) const = default;
};

struct Cloud189LoginInfo {
    std::string user_name;
    std::optional<std::string> password;
    std::string session_key;
    std::string session_secret;
    std::optional<std::string> family_session_key;
    // Spelled with an i, as the saved records have it.
    std::optional<std::string> famili_session_secret;
    std::string access_token;
    std::string refresh_token;

    bool operator==(const Cloud189LoginInfo&) const = default;
};

struct Cloud189LoginInfoOld {
    std::string user_name;
    std::optional<std::string> password;
    std::string session_key;
    std::string session_secret;

    bool operator==(const Cloud189LoginInfoOld&) const = default;
};

struct AliyunDriveLoginInfo {
    std::string refresh_token;
    std::string default_drive_id;
    std::uint64_t expires = 0;
    std::uint64_t refresh_token_expires = 0;

    bool operator==(const AliyunDriveLoginInfo&) const = default;
};

struct Cloud123LoginInfo {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires = 0;

    bool operator==(const Cloud123LoginInfo&) const = default;
};

// Baidu Netdisk's record.
struct TokenLoginInfo {
    std::string refresh_token;
    std::string access_token;
    std::uint64_t expires_in = 0;

    bool operator==(const TokenLoginInfo&) const = default;
};

struct XunleiLoginInfo {
    std::string refresh_token;
    std::uint64_t expires = 0;

    bool operator==(const XunleiLoginInfo&) const = default;
};

struct XunleiOpenLoginInfo {
    std::string refresh_token;
    std::string access_token;
    std::uint64_t expires = 0;

    bool operator==(const XunleiOpenLoginInfo&) const = default;
};

// The 115 web storage's cookie values.
struct Cloud115LoginInfo {
    std::vector<std::uint8_t> cid;
    std::string uid;
    std::vector<std::uint8_t> seid;
    std::vector<std::uint8_t> kid;

    bool operator==(const Cloud115LoginInfo&) const = default;
};

struct Cloud115OpenLoginInfo {
    std::string access_token;
    std::string refresh_token;
    // Unix seconds.
    std::uint64_t expires = 0;

    bool operator==(const Cloud115OpenLoginInfo&) const = default;
};

using RecordBytes = std::span<const std::uint8_t>;

// With the older form: its refresh token, expiring now.
Result<OneDriveLoginInfo> read_onedrive_login_info(RecordBytes bytes);
Result<RefreshTokenLoginInfo> read_refresh_token_login_info(RecordBytes bytes);
// With the older form: its refresh token, no client fields.
Result<GoogleDriveLoginInfo> read_google_drive_login_info(RecordBytes bytes);
// With the older form: its four fields, the family fields absent, empty tokens.
Result<Cloud189LoginInfo> read_189_login_info(RecordBytes bytes);
Result<Cloud189LoginInfoOld> read_189_login_info_old(RecordBytes bytes);
Result<AliyunDriveLoginInfo> read_aliyundrive_login_info(RecordBytes bytes);
Result<Cloud123LoginInfo> read_123_login_info(RecordBytes bytes);
Result<TokenLoginInfo> read_token_login_info(RecordBytes bytes);
Result<XunleiLoginInfo> read_xunlei_login_info(RecordBytes bytes);
Result<XunleiOpenLoginInfo> read_xunlei_open_login_info(RecordBytes bytes);
Result<Cloud115LoginInfo> read_115_login_info(RecordBytes bytes);
Result<Cloud115OpenLoginInfo> read_115open_login_info(RecordBytes bytes);

// The current Unix time in whole seconds, 0 before 1970.
std::uint64_t current_unix_seconds();

}  // namespace cloudapi::storages
