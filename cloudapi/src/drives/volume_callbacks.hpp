// The callbacks about the volume and about access rights: sizes, label,
// security of a path or an open file, and the attributes of a path (asked
// by name on every look-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileInfo;
using fuse_host::FileSystem;
using fuse_host::NTSTATUS;
using fuse_host::VolumeInfo;

// The one security descriptor (self-relative) of every file: owner and
// group Administrators, full access for Local System and Administrators,
// and for Everyone only on volumes that let other users in.
std::span<const std::uint8_t> security_descriptor(bool everyone);

NTSTATUS get_volume_info(FileSystem* fs, VolumeInfo* info);
NTSTATUS set_volume_label(FileSystem* fs, const char16_t* label, VolumeInfo* info);
NTSTATUS get_security_by_name(FileSystem* fs, const char16_t* name, std::uint32_t* attributes,
                              void* descriptor, std::size_t* descriptor_size);
NTSTATUS get_security(FileSystem* fs, void* file_context, void* descriptor,
                      std::size_t* descriptor_size);
NTSTATUS set_security(FileSystem* fs, void* file_context, std::uint32_t security_information,
                      const void* modification_descriptor);
// The entry at the name, filled like an open file's record, without
// opening it (no download starts).
NTSTATUS get_file_info_by_name(FileSystem* fs, const char16_t* name, FileInfo* info);

}  // namespace cloudapi::drives
