// The stored value of a queued task: its kind followed by its UploadTask,
// in a fixed-width little-endian layout without field names. Integers are
// little-endian; texts and byte strings are a u64 length and the bytes; an
// optional value is a 0/1 tag byte followed by the value; variants are a u32
// index followed by their payload.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kit/core_error.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::transfers::queue {

using kit::Result;

// KeyValueStoreError "path contains invalid UTF-8 characters" when a path of
// a backup owner is not UTF-8.
Result<std::string> encode_upload_record(TaskKind kind, const UploadTask& record);

// FixedWidthCodecError for a short value, an unknown kind, source, owner or
// option tag, a count larger than the bytes left, or a text that is not
// UTF-8. Bytes after the last field are ignored.
Result<std::pair<TaskKind, UploadTask>> decode_upload_record(std::string_view bytes);

}  // namespace cloudapi::transfers::queue
