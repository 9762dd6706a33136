// Uploads to a 115 web account, all retired: every upload ends with its
// defined error and sends nothing. A plain file is hashed first (its SHA-1
// stays on the entry for later uploads elsewhere) and then refused by the
// upload-info step; a file inside an encrypted folder passes the content
// hash step so that the queue tries the ordinary upload, which refuses it
// by size or with the removal error until the queue gives up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {
class TransferTask;
}  // namespace cloudapi::transfers::queue

namespace cloudapi::storages::api115::events {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using transfers::queue::TransferTask;
using vfs::entry::EntryPtr;

}

namespace cloudapi::storages::api115::events {

// The largest file the web-form upload takes: 5 GiB.
inline constexpr std::uint64_t kWebFormUploadLimit = 5368709120ULL;

struct OssCallbackInfo {
    std::string callback;
    std::string callback_var;
};

// Saved object-storage upload state, kept as JSON in an entry's
// upload_info_string.
struct FastToken {
    OssCallbackInfo callback;
    std::string bucket;
    std::string object;
    std::optional<std::string> uploadid;
    std::optional<std::string> file_sha1;
};

// One JSON object with "callback" {"callback", "callback_var"}, "bucket"
// and "object" (texts), "uploadid" and "file_sha1" (text or null, may be
// missing); other keys skipped. InvalidJsonString with the whole text.
Result<FastToken> read_fast_token(std::string_view text);

// NotFound without a parent; CantRapidUpload "rapid upload is disabled"
// when not allowed; else the SHA-1 is computed and recorded, and the
// upload-info step fails with Server "can't get upload info <removal>".
Task<VoidResult> rapid_upload_115(EntryPtr entry, bool allowed, TransferTask& task);
// allowed (a plain file): upload_to_oss with the entry's saved state, if
// it reads as one (else one warning); otherwise upload_with_webapi.
Task<VoidResult> upload_115(EntryPtr entry, bool allowed, TransferTask& task);
// TooLarge "upload file size cannot be larger than 5 GB" above the limit,
// else the removal error.
Task<VoidResult> upload_with_webapi(EntryPtr entry);
// The removal error with saved state, else rapid_upload_115 (allowed).
Task<VoidResult> upload_to_oss(EntryPtr entry, TransferTask& task, std::optional<FastToken> token);

}  // namespace cloudapi::storages::api115::events
