// Uploads of a 115 open-platform account: the object-store credentials and
// the pieces of the rapid upload that tests check on their own.
#pragma once

#include <cstdint>
#include <string>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/upload_records.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using kit::Result;
using kit::Task;

// Parts of a multipart upload.
inline constexpr std::uint64_t kUploadPartSize = 16ULL * 1024 * 1024;
// Sign-check rounds one rapid upload answers at most.
inline constexpr int kMaxSignChecks = 10;

// The cached token while it has 1800 s left, else a new one from
// "/open/upload/get_token" (one fetch per account at a time); a failed fetch
// keeps the old one.
Task<Result<UploadToken>> get_upload_token(const Cloud115OpenAPI& api);

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// "first-last", both included. Not two parts: the fatal rapid-upload error;
// a part that is no number, or a range that ends before it starts:
// InvalidData; both "invalid sign_check <text>".
Result<ByteRange> parse_sign_check(const std::string& text);

}  // namespace cloudapi::storages::api115_open
