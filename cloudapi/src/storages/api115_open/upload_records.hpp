// The records of 115 open-platform uploads: the init answer, the resume
// answer with its callback, the object-store credentials, the callback's
// answer that completes an upload, and the saved state of a pending upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_open {

using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::kUnixEpochFileTime;

struct RapidUploadResult {
    std::int32_t status = 0;
    std::optional<std::string> pick_code;
    std::optional<std::string> file_id;
    std::optional<std::string> sign_key;
    std::optional<std::string> sign_check;
    std::optional<std::string> bucket;
    std::optional<std::string> object;
};
Result<RapidUploadResult> read_rapid_upload_result(const OrderedJson& value);

struct ResumeUploadInfo {
    std::string pick_code;
    std::string target;
    std::string version;
    std::string bucket;
    std::string object;
    std::string callback;
    std::string callback_var;
};
Result<ResumeUploadInfo> read_resume_upload_info(const OrderedJson& value);

struct UploadToken {
    std::string endpoint;
    std::string access_key_secret;
    std::string security_token;
    // The epoch when the platform names none: expired from the start.
    FileTime expiration = kUnixEpochFileTime;
    std::string access_key_id;
};
Result<UploadToken> read_upload_token(const OrderedJson& value);

struct OssUploadResultData {
    std::string file_id;
    std::string file_name;
    std::string sha1;
    std::string pick_code;
    std::optional<std::string> thumb_url;
};
Result<OssUploadResultData> read_oss_upload_result(const OrderedJson& value);

// The saved state of a pending upload, kept in the entry's upload info.
struct FastToken {
    std::string file_size;
    std::string target;
    std::string fileid;
    std::string pick_code;
    std::optional<std::string> upload_id;

    bool operator==(const FastToken&) const = default;
};
// Compact JSON, keys in this order, null for a missing upload id.
Result<std::string> serialize_fast_token(const FastToken& token);
// JsonError when the text is no FastToken.
Result<FastToken> parse_fast_token(std::string_view text);

}  // namespace cloudapi::storages::api115_open
