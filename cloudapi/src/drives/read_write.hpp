// Reads and writes of open files: the callbacks capture the request, hand
// it to a task on the volume's runtime and answer STATUS_PENDING; the task
// completes the request with send_response, so no dispatcher thread waits
// for a download or a local write.
#pragma once

#include <cstdint>

#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileInfo;
using fuse_host::FileSystem;
using fuse_host::NTSTATUS;

NTSTATUS read(FileSystem* fs, void* file_context, void* buffer, std::uint64_t offset,
              std::uint32_t length, std::uint32_t* transferred);
NTSTATUS write(FileSystem* fs, void* file_context, const void* buffer, std::uint64_t offset,
               std::uint32_t length, bool write_to_end_of_file, bool constrained_io,
               std::uint32_t* transferred, FileInfo* info);

}  // namespace cloudapi::drives
