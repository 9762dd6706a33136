// The records of the 123pan API's reply data and the upload session record
// kept with an entry. Each reader takes the envelope's "data" value: an
// object (other members are skipped) or, where noted, an array of the
// values in member order; a missing required member or a member of the
// wrong kind fails the reading (the request core then reports the reply as
// InvalidJsonString).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api123 {

using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::kUnixEpochFileTime;

// One record of a listing.
struct Cloud123File {
    std::uint64_t file_id = 0;
    std::string filename;
    std::uint8_t type = 0;  // 1: a folder
    std::string etag;
    std::uint64_t size = 0;
    FileTime create_at = kUnixEpochFileTime;
    FileTime update_at = kUnixEpochFileTime;
    std::optional<std::string> thumbnail;
    std::optional<std::string> download_url;
};

struct Cloud123FileList {
    std::uint64_t total = 0;
    // None when "fileList" is absent or null.
    std::optional<std::vector<Cloud123File>> files;
};
Result<Cloud123FileList> read_123_file_list(const OrderedJson& data);

// "2024-05-01 08:30:00 +0800 CST": the instant at the written offset.
Result<FileTime> parse_123_time(std::string_view text);

struct Cloud123UserInfo {
    std::uint64_t uid = 0;
    std::string nickname;
    std::int64_t space_used = 0;
    std::int64_t space_permanent = 0;
    std::int64_t space_temp = 0;
};
Result<Cloud123UserInfo> read_123_user_info(const OrderedJson& data);

// The request rate of "/upload/v1/file/create": at most `cnt` per `duration` s.
struct Cloud123Qps {
    std::uint64_t duration = 0;
    std::uint64_t cnt = 0;
};
Result<Cloud123Qps> read_123_create_qps(const OrderedJson& data);

Result<std::string> read_123_download_url(const OrderedJson& data);
Result<std::uint64_t> read_123_created_dir_id(const OrderedJson& data);

// The reply of "/upload/v1/file/create" (also read from an array).
struct Cloud123CreateResult {
    std::optional<std::uint64_t> file_id;
    std::string preupload_id;
    bool reuse = false;
    std::uint64_t slice_size = 0;
};
Result<Cloud123CreateResult> read_123_create_result(const OrderedJson& data);

// The upload session kept in the entry's upload info text:
// {"preupload_id":"…","slice_size":n}, also read from an array.
struct FileUploadToken {
    std::string preupload_id;
    std::uint64_t slice_size = 0;
};
std::string write_file_upload_token(const FileUploadToken& token);
// InvalidJsonString carrying the text when it is not such a record.
Result<FileUploadToken> read_file_upload_token(std::string_view text);

// The "partNumber" texts of "/upload/v1/file/list_upload_parts".
Result<std::vector<std::string>> read_123_upload_parts(const OrderedJson& data);
Result<std::string> read_123_presigned_url(const OrderedJson& data);

struct Cloud123CompleteResult {
    std::optional<std::uint64_t> file_id;
    bool async = false;
    bool completed = false;
};
Result<Cloud123CompleteResult> read_123_complete_result(const OrderedJson& data);

struct Cloud123AsyncResult {
    std::optional<std::uint64_t> file_id;
    bool completed = false;
};
Result<Cloud123AsyncResult> read_123_async_result(const OrderedJson& data);

}  // namespace cloudapi::storages::api123
