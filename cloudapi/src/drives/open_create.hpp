// Giving a caller a handle on a file or folder of a volume (Open, CreateEx),
// emptying a file being replaced (OverwriteEx) and reporting an open
// handle's file information (GetFileInfo).
#pragma once

#include <cstdint>

#include "drives/drive_context.hpp"
#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileInfo;
using fuse_host::FileSystem;
using fuse_host::NTSTATUS;

// 2 when the access includes write or append data, else 0.
std::uint32_t open_flags_of(std::uint32_t granted_access);

NTSTATUS open(FileSystem* fs, const char16_t* name, std::uint32_t create_options,
              std::uint32_t granted_access, void** file_context, FileInfo* info);
NTSTATUS create_ex(FileSystem* fs, const char16_t* name, std::uint32_t create_options,
                   std::uint32_t granted_access, std::uint32_t file_attributes,
                   const void* security_descriptor, std::uint64_t allocation_size,
                   const void* extra_buffer, std::uint32_t extra_length,
                   bool extra_buffer_is_reparse_point, void** file_context, FileInfo* info);
NTSTATUS overwrite_ex(FileSystem* fs, void* file_context, std::uint32_t file_attributes,
                      bool replace_file_attributes, std::uint64_t allocation_size, const void* ea,
                      std::uint32_t ea_length, FileInfo* info);
NTSTATUS get_file_info_callback(FileSystem* fs, void* file_context, FileInfo* info);

// Fills the information of the handle's entry (shared by GetFileInfo,
// OverwriteEx, Flush and the setters).
NTSTATUS get_file_info(DriveContext& drive, const DriveFileContext& file, FileInfo* info);

}  // namespace cloudapi::drives
