/*
 * Answers the host's questions about the volume, access rights and paths that are not open. Path
 * queries turn the host's name into a virtual path, look the entry up through block and build the
 * answer from it, so the calling thread waits for the look-up. Access rights are not kept per
 * file: one of two constant descriptors is chosen by a volume parameter, and requests to change
 * the rights or the label are accepted without storing anything, or refused on a read-only drive.
 */
#include "drives/volume_callbacks.hpp"

#include <array>
#include <cstring>
#include <string>

#include "drives/drive_context.hpp"
#include "drives/status_mapping.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;
using vfs::fs::get_diskspace;
using vfs::fs::get_path_by_fh_blocking;

namespace pw = fuse_host;

namespace {

// Owner and group S-1-5-32-544, a protected DACL: Local System (S-1-5-18),
// Administrators (S-1-5-32-544), Everyone (S-1-1-0), each FILE_ALL_ACCESS.
constexpr std::array<std::uint8_t, 124> kDescriptorWithEveryone = {
    1, 0, 0x04, 0x90, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    2, 0, 72, 0, 3, 0, 0, 0,
    0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    0, 0, 24, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
};

// The same without the Everyone entry (DACL of 52 bytes, 2 entries).
constexpr std::array<std::uint8_t, 104> kDescriptorOwnerOnly = {
    1, 0, 0x04, 0x90, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    2, 0, 52, 0, 2, 0, 0, 0,
    0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    0, 0, 24, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
};

// The choice depends on the volume's AllowOther alone, so the files of one volume share the same
// descriptor.
std::span<const std::uint8_t> descriptor_of(FileSystem* fs) {
    return security_descriptor(fs->volume_params().AllowOther);
}

// Copies the descriptor when the buffer takes it; the size always tells
// how many bytes it needs.
NTSTATUS copy_descriptor(std::span<const std::uint8_t> sd, void* buffer, std::size_t* size) {
    // The caller's capacity must be read before *size is overwritten with the need. A 100-byte
    // buffer for the 124-byte descriptor gets STATUS_BUFFER_OVERFLOW, a size of 124 and no bytes,
    // so the caller can come back with enough room.
    const std::size_t room = *size;
    *size = sd.size();
    if (room < sd.size()) return pw::STATUS_BUFFER_OVERFLOW;
    std::memcpy(buffer, sd.data(), sd.size());
    return pw::STATUS_SUCCESS;
}

// Holds the shared_ptr in the coroutine frame, because find_by_path_default is given only a
// reference to the file system.
Task<Result<EntryPtr>> find_entry(std::shared_ptr<VirtualFileSystem> fs, std::string path) {
    co_return co_await find_by_path_default(*fs, std::move(path));
}

Task<Result<vfs::provider::SpaceInfo>> disk_space(std::shared_ptr<VirtualFileSystem> fs,
                                        ProcessInfo process, std::string path) {
    co_return co_await get_diskspace(*fs, std::move(process), std::move(path));
}

}  // namespace

// The span points into constant static data, so it stays valid for the whole run and callers must
// not free it.
std::span<const std::uint8_t> security_descriptor(bool everyone) {
    if (everyone) return kDescriptorWithEveryone;
    return kDescriptorOwnerOnly;
}

// Reports the space at the drive's source path, asked on behalf of the calling process. If the
// query fails, info is left as it was.
NTSTATUS get_volume_info(FileSystem* fs, VolumeInfo* info) {
    if (info == nullptr) return pw::STATUS_NONCONTINUABLE_EXCEPTION;
    DriveContext& drive = context_of(fs);
    auto space = block(disk_space(drive.file_system, caller_process(), drive.source_path));
    if (!space) {
        TV_DEBUG(kTarget, "get_volume_info {}", space.error().display());
        return status_of(space.error());
    }
    // Values that would be negative as a signed 64-bit number are reported as 0: 2^63 and 2^64-1
    // both become 0, while 2^63-1 passes unchanged.
    const auto clamp = [](std::uint64_t value) {
        return static_cast<std::int64_t>(value) < 0 ? 0 : value;
    };
    info->TotalSize = clamp(space->total);
    info->FreeSize = clamp(space->free);
    return pw::STATUS_SUCCESS;
}

// The label is dropped; a writable drive answers success so that the request does not fail.
NTSTATUS set_volume_label(FileSystem* fs, const char16_t*, VolumeInfo*) {
    TV_DEBUG(kTarget, "set_vol_lable");
    return context_of(fs).read_only ? read_only_status() : pw::STATUS_SUCCESS;
}

// The look-up comes first, so a missing name is reported before either output is touched. The
// descriptor and the attributes are each optional.
NTSTATUS get_security_by_name(FileSystem* fs, const char16_t* name, std::uint32_t* attributes,
                              void* descriptor, std::size_t* descriptor_size) {
    TV_DEBUG(kTarget, "get_security_by_name");
    DriveContext& drive = context_of(fs);
    const std::size_t length = pw::terminated_view(name).size() + 1;
    auto entry = block(find_entry(drive.file_system, to_virtual_path(drive.source_path, name, length)));
    if (!entry) return status_of(entry.error());
    NTSTATUS status = pw::STATUS_SUCCESS;
    if (descriptor_size != nullptr) {
        // Without a buffer the size is set to 0; with one that is too small, copy_descriptor
        // reports the bytes needed.
        if (descriptor != nullptr) {
            status = copy_descriptor(descriptor_of(fs), descriptor, descriptor_size);
        } else {
            *descriptor_size = 0;
        }
    }
    // Filled in even when the descriptor did not fit, in which case the overflow status is still
    // returned. A plain file gives 0 here, whereas fill_file_info gives FILE_ATTRIBUTE_NORMAL.
    if (attributes != nullptr) {
        *attributes = (*entry)->is_dir() ? pw::FILE_ATTRIBUTE_DIRECTORY : 0;
    }
    return status;
}

// The file context is ignored because the descriptor does not depend on the file. Both pointers
// are required here, unlike in get_security_by_name.
NTSTATUS get_security(FileSystem* fs, void*, void* descriptor, std::size_t* descriptor_size) {
    TV_DEBUG(kTarget, "get_security");
    if (descriptor == nullptr || descriptor_size == nullptr) {
        return status_of(CoreError(ErrorKind::NotFound, "no descriptor buffer"));
    }
    return copy_descriptor(descriptor_of(fs), descriptor, descriptor_size);
}

// A new descriptor is accepted but not kept: a later get_security still returns the constant one.
// The handle's path is looked up for the debug log only.
NTSTATUS set_security(FileSystem* fs, void* file_context, std::uint32_t, const void*) {
    DriveContext& drive = context_of(fs);
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        const std::uint64_t fh = file_context_of(file_context).fh;
        auto path = get_path_by_fh_blocking(*drive.file_system, fh);
        TV_DEBUG(kTarget, "set_security {} {}", fh, path ? *path : path.error().display());
    }
    return drive.read_only ? read_only_status() : pw::STATUS_SUCCESS;
}

// Shares its record layout with open files through fill_file_info. An empty name gives length 1,
// and "\" gives length 2; both lead to the drive's source path.
NTSTATUS get_file_info_by_name(FileSystem* fs, const char16_t* name, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const std::size_t length = pw::terminated_view(name).size() + 1;
    auto entry = block(find_entry(drive.file_system, to_virtual_path(drive.source_path, name, length)));
    if (!entry) return status_of(entry.error());
    fill_file_info(**entry, info);
    return pw::STATUS_SUCCESS;
}

}  // namespace cloudapi::drives
