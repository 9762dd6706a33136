// The saved login records of four storages, in their MessagePack form:
// written as an array of the fields in declaration order, read from that
// array or from a map keyed by field name or position (msgpack_record.hpp).
// Every reader fails with MessagePackError and the reader's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_error.hpp"

namespace cloudapi::api {

// The 115 web storage's record.
struct Cloud115LoginInfo {
    std::string cid;
    std::string uid;
    std::string seid;
    // Empty when absent.
    std::string kid;

    bool operator==(const Cloud115LoginInfo&) const = default;
};

// The 189 Cloud storage's record. The array form has all eight elements.
struct Cloud189LoginInfo {
    std::string user_name;
    std::optional<std::string> password;
    std::string session_key;
    std::string session_secret;
    std::optional<std::string> family_session_key;
    std::optional<std::string> famili_session_secret;
    std::string access_token;
    std::string refresh_token;

    bool operator==(const Cloud189LoginInfo&) const = default;
};

// The 115 open-platform storage's record.
struct Cloud115OpenLoginInfo {
    std::string access_token;
    std::string refresh_token;
    // Seconds since 1970-01-01 UTC; the current time when absent.
    std::uint64_t expires = 0;

    bool operator==(const Cloud115OpenLoginInfo&) const = default;
};

// The OneDrive storage's older record, read when its current one does not decode.
struct OneDriveLoginInfoOld {
    std::string refresh_token;

    bool operator==(const OneDriveLoginInfoOld&) const = default;
};

std::vector<std::uint8_t> encode_login_record(const Cloud115LoginInfo& record);
std::vector<std::uint8_t> encode_login_record(const Cloud189LoginInfo& record);
std::vector<std::uint8_t> encode_login_record(const Cloud115OpenLoginInfo& record);
std::vector<std::uint8_t> encode_login_record(const OneDriveLoginInfoOld& record);

Result<Cloud115LoginInfo> decode_cloud115_login_info(std::span<const std::uint8_t> bytes);
Result<Cloud189LoginInfo> decode_cloud189_login_info(std::span<const std::uint8_t> bytes);
Result<Cloud115OpenLoginInfo> decode_cloud115_open_login_info(std::span<const std::uint8_t> bytes);
Result<OneDriveLoginInfoOld> decode_onedrive_login_info_old(std::span<const std::uint8_t> bytes);

}  // namespace cloudapi::api
