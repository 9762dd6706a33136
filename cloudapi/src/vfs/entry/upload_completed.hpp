// Putting the cloud side in order when the upload of a locally written file
// ends, and releasing the local resources.
#pragma once

#include <cstdint>

#include "vfs/entry/entry.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;
using kit::VoidResult;

// How an upload ended.
enum class UploadEnd : std::uint8_t {
    // The new content is at the storage, under the entry's id.
    Uploaded,
    // The user stopped it: the old cloud file stays. The local file is left
    // to the caller, which releases it with the entry (a cancelled entry is
    // no longer listed, and nothing may point to its bytes).
    Cancelled,
    // The file was deleted: the old cloud file and the local file go.
    Deleted,
};

// Runs the decrypted view's completion first, then ends the entry's link.
// Unless cancelled: deletes the old cloud file by its shadow id (when that
// is not the entry's current id); after an upload gives the uploaded file
// the entry's name and folder; after a delete closes every handle of the
// path; deletes and detaches the local temporary file and its download
// size; drops the entry's downloader. Failures are logged; the one
// returned is an upload that could not be put under the entry's name on a
// storage whose ids are paths (where the file is found by its name only):
// its local copy and the entry's link to it stay.
Task<VoidResult> on_upload_completed(const Entry& entry, UploadEnd end);

}  // namespace cloudapi::vfs::entry
