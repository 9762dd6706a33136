// Changing an open file: attributes (accepted, not stored), times and
// permission bits (kept where the storage can keep them), its size, marking
// it for deletion, and renaming or moving it.
#pragma once

#include <cstdint>

#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileInfo;
using fuse_host::FileSystem;
using fuse_host::NTSTATUS;

NTSTATUS set_basic_info(FileSystem* fs, void* file_context, std::uint32_t file_attributes,
                        std::uint64_t creation_time, std::uint64_t last_access_time,
                        std::uint64_t last_write_time, std::uint64_t change_time, FileInfo* info);
NTSTATUS set_unix_mode(FileSystem* fs, void* file_context, std::uint32_t mode, FileInfo* info);
NTSTATUS set_file_size(FileSystem* fs, void* file_context, std::uint64_t new_size,
                       bool set_allocation_size, FileInfo* info);
NTSTATUS set_delete(FileSystem* fs, void* file_context, const char16_t* name, bool delete_file);
NTSTATUS rename(FileSystem* fs, void* file_context, const char16_t* name, const char16_t* new_name,
                bool replace_if_exists);

}  // namespace cloudapi::drives
