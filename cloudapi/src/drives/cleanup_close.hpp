// The end of an open: Cleanup (the last user handle went; deletes a file
// or folder marked for deletion), Close (the handle number and the file
// context are released, a written file is queued for upload) and Flush
// (a written file is committed and queued before it is closed).
#pragma once

#include <cstdint>

#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileInfo;
using fuse_host::FileSystem;
using fuse_host::NTSTATUS;

// Answers the outcome of a requested delete, so that the caller of the
// delete learns of a failure.
NTSTATUS cleanup(FileSystem* fs, void* file_context, const char16_t* name, std::uint32_t flags);
void close(FileSystem* fs, void* file_context);
NTSTATUS flush(FileSystem* fs, void* file_context, FileInfo* info);

}  // namespace cloudapi::drives
