// The JSON records of the Aliyun Drive open platform and of the token
// relay, read strictly: a record is an object keyed by its field names or
// an array of its values in field order; unknown keys are skipped, a
// repeated key, a missing required field, a value of the wrong type or
// anything after the value fails the whole reply; null counts as absent.
// A reply that fails to read becomes InvalidJsonString carrying the whole
// reply text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "http_client/redact.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;

struct UserInfo {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
};

struct GetDriveInfoResult {
    std::string default_drive_id;
    std::optional<std::string> resource_drive_id;
    std::optional<std::string> backup_drive_id;
};

struct QRCodeResult {
    std::string qr_code_url;
    std::string sid;
};

struct QRProgressStatus {
    std::string status;
    std::optional<std::string> auth_code;
};

struct RefreshTokenResult {
    std::string token_type;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
};

// The platform's error body.
struct CommonError {
    std::string code;
    std::string message;
};

struct FileDownloadURLResult {
    std::string url;
    std::string expiration;
    std::string method;
};

struct CreateFolderResult {
    std::string parent_file_id;
    std::string type;
    std::string file_id;
    std::string drive_id;
    std::string file_name;
};

struct VipInfo {
    std::string identity;
    std::optional<std::string> level;
    std::uint64_t expire = 0;
    std::optional<bool> third_party_vip;
    std::optional<std::uint64_t> third_party_vip_expire;
};

struct DriveSpaceInfo {
    std::int64_t used_size = 0;
    std::int64_t total_size = 0;
};

// The space reply: {"personal_space_info": DriveSpaceInfo}.
struct UserRightsInfo {
    DriveSpaceInfo personal_space_info;
};

struct FileDetailPropertiesResult {
    std::string file_id;
    std::string drive_id;
    std::string name_path;
};

// The platform's record of one file.
struct FileItem {
    std::string drive_id;
    std::optional<std::string> domain_id;
    std::string file_id;
    std::optional<std::string> share_id;
    std::string name;
    std::string type;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> file_extension;
    std::optional<std::uint64_t> size;
    std::optional<std::string> download_url;
    std::optional<std::string> url;
    std::optional<std::string> thumbnail;
    std::optional<bool> starred;
    std::optional<bool> hidden;
    std::optional<bool> shared;
    std::optional<std::string> status;
    std::optional<std::string> content_hash;
    std::optional<std::string> content_hash_name;
    std::string parent_file_id;
    std::optional<std::string> category;
    std::optional<std::string> encrypt_mode;
    std::optional<std::uint8_t> punish_flag;
};

struct ListFileResult {
    std::vector<FileItem> items;
    std::string next_marker;
};

// A reply whose content is not used: any well-formed JSON value.
struct AnyJson {};

// One reader per record, over a parsed value; failures are JsonError.
template <class T>
Result<T> read_record(const OrderedJson& value);

// The reply text read as T; InvalidJsonString with an excerpt of the text
// otherwise (replies carry signed part addresses and one-time codes).
template <class T>
Result<T> parse_reply(std::string_view text) {
    auto value = parse_strict_json(text);
    if (value) {
        auto record = read_record<T>(*value);
        if (record) return record;
    }
    return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(text));
}

}  // namespace cloudapi::storages::aliyundrive_open
