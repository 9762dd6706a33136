/*
 * Turns the host's requests on a name into a handle number and the entry behind it, and parks the
 * number in a DriveFileContext that later calls bring back. An open, and the second half of
 * creating a folder, go through open_body, where the granted rights decide whether the content is
 * opened too; a new file gets its handle from the creation itself. The callbacks wait for the
 * storage work to end before they answer, so their status is final. Overwriting truncates through
 * the handle first and reads the file information afterwards, so the reply describes the emptied
 * file.
 */
#include "drives/open_create.hpp"

#include "drives/status_mapping.hpp"
#include "vfs/entry/opened_version.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::Result;
using kit::Task;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::entry::EntryPtr;
using vfs::entry::opened_version_size;
using vfs::fs::ProcessInfo;
using vfs::fs::create_dir;
using vfs::fs::create_file;
using vfs::fs::find_entry_by_fh;
using vfs::fs::get_path_by_fh_blocking;
using vfs::fs::insert_into_fh_table;
using vfs::fs::open_path_blocking;
using vfs::fs::write_by_fh_blocking;

namespace pw = fuse_host;

namespace {

// Rights that reach a file's content; an open without any of them (to
// read attributes, rename or delete) does not open the content, so no
// download starts and a damaged file can still be renamed or deleted.
constexpr std::uint32_t kDataAccess =
    pw::FILE_READ_DATA | pw::FILE_WRITE_DATA | pw::FILE_APPEND_DATA | pw::FILE_EXECUTE;

// The open-flag bit that lets the storage create a missing file.
constexpr std::uint32_t kCreateFlag = 0x100;

// Registers a looked-up entry under a fresh handle number without opening it for reading or
// writing. A failed lookup returns before a number is taken, so it leaves no row in the handle
// table.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_without_content(
    std::shared_ptr<VirtualFileSystem> fs, std::string path, ProcessInfo process) {
    auto found = co_await find_by_path_default(*fs, std::move(path));
    if (!found) co_return std::unexpected(found.error());
    const std::uint64_t fh = fs->next_fh();
    // The entry goes into the table before the return moves it out of the lookup result; in the
    // opposite order the table could receive an emptied pointer.
    insert_into_fh_table(*fs, fh, std::move(process), *found);
    co_return std::pair{fh, std::move(*found)};
}

// Yields the entry alone, without a handle, which is why create_ex opens the new folder in a
// second step. The parameters are taken by value so the coroutine's frame owns them, and its share
// of the file system, until the creation ends.
Task<Result<EntryPtr>> make_dir(std::shared_ptr<VirtualFileSystem> fs, ProcessInfo process,
                                std::string path) {
    co_return co_await create_dir(*fs, std::move(process), std::move(path), false);
}

// Yields the handle together with the entry, so create_ex needs no second open for a file. The
// flags come to 2 | 0x100 = 0x102.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> make_file(std::shared_ptr<VirtualFileSystem> fs,
                                                           ProcessInfo process, std::string path) {
    // The file does not exist yet: the storage must be asked to create it
    // (bit 0x100), opened for writing (2), as the WebDAV server does.
    co_return co_await create_file(*fs, std::move(process), std::move(path),
                                   open_flags_of(pw::FILE_WRITE_DATA) | kCreateFlag);
}

// Chooses the way to open by testing the rights against kDataAccess: one data right is enough for
// the full open, while a request for attributes or deletion alone takes the lookup. Both ways give
// the same pair, so callers treat the results alike.
Result<std::pair<std::uint64_t, EntryPtr>> open_body(DriveContext& drive, const char16_t* name,
                                                     std::uint32_t granted_access) {
    const std::string file_name = pw::utf16_to_utf8(pw::terminated_view(name));
    if ((granted_access & kDataAccess) == 0) {
        // The length handed to to_virtual_path counts the terminating null: a name of two units, a
        // backslash and one letter, gives 3. create_ex computes it the same way.
        const std::size_t length = pw::terminated_view(name).size() + 1;
        return block(open_without_content(drive.file_system,
                                          to_virtual_path(drive.source_path, name, length),
                                          caller_process()));
    }
    return open_path_blocking(*drive.file_system, drive.source_path, file_name,
                              caller_process().pid, granted_access);
}

// Ownership of the new context leaves through the raw pointer. Callers get here after their open
// or creation has succeeded, so a failed request leaves *file_context untouched.
void hand_out(std::uint64_t fh, void** file_context) {
    *file_context = new DriveFileContext{fh, nullptr};
}

}  // namespace

std::uint32_t open_flags_of(std::uint32_t granted_access) {
    return (granted_access & (pw::FILE_WRITE_DATA | pw::FILE_APPEND_DATA)) != 0 ? 2 : 0;
}

NTSTATUS open(FileSystem* fs, const char16_t* name, std::uint32_t, std::uint32_t granted_access,
              void** file_context, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const std::string shown = pw::utf16_to_utf8(pw::terminated_view(name));
    auto opened = open_body(drive, name, granted_access);
    if (!opened) {
        TV_ERROR(kTarget, "error openning file {} error {}", shown, opened.error().display());
        return status_of(opened.error());
    }
    // The entry is still held by the result here, so the information is filled without another
    // search of the handle table.
    fill_file_info(*opened->second, info);
    hand_out(opened->first, file_context);
    TV_DEBUG(kTarget, "open {} fh {} file_info size {}", shown, opened->first, info->FileSize);
    return pw::STATUS_SUCCESS;
}

NTSTATUS create_ex(FileSystem* fs, const char16_t* name, std::uint32_t, std::uint32_t,
                   std::uint32_t file_attributes, const void*, std::uint64_t, const void*,
                   std::uint32_t, bool, void** file_context, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    // Refused before the name is converted or the storage is asked, so nothing is created on a
    // read-only volume.
    if (drive.read_only) return read_only_status();
    const std::size_t length = pw::terminated_view(name).size() + 1;
    const std::string path = to_virtual_path(drive.source_path, name, length);
    // The requested attributes alone decide between folder and file; the create options and
    // granted access are ignored.
    if ((file_attributes & pw::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        auto made = block(make_dir(drive.file_system, caller_process(), path));
        if (!made) return status_of(made.error());
        // FILE_LIST_DIRECTORY has the same bit as FILE_READ_DATA in the Windows access masks, so
        // this request counts as data access and open_body takes the full open, not the plain
        // lookup.
        auto opened = open_body(drive, name, pw::FILE_LIST_DIRECTORY);
        if (!opened) return status_of(opened.error());
        fill_file_info(*opened->second, info);
        hand_out(opened->first, file_context);
        return pw::STATUS_SUCCESS;
    }
    auto created = block(make_file(drive.file_system, caller_process(), path));
    if (!created) {
        TV_ERROR(kTarget, "create file {} {}", path, created.error().display());
        return status_of(created.error());
    }
    fill_file_info(*created->second, info);
    hand_out(created->first, file_context);
    TV_DEBUG(kTarget, "create {} fh {}", pw::utf16_to_utf8(pw::terminated_view(name)), created->first);
    return pw::STATUS_SUCCESS;
}

NTSTATUS overwrite_ex(FileSystem* fs, void* file_context, std::uint32_t, bool, std::uint64_t,
                      const void*, std::uint32_t, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const DriveFileContext& file = file_context_of(file_context);
    // The path is needed for the log line alone, so the lookup is skipped unless debug logging is
    // on. If it fails, the error text is logged in its place and the overwrite goes on.
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        auto path = get_path_by_fh_blocking(*drive.file_system, file.fh);
        TV_DEBUG(kTarget, "overwrite {} {}", file.fh, path ? *path : path.error().display());
    }
    if (drive.read_only) return read_only_status();
    auto truncated = write_by_fh_blocking(*drive.file_system, file.fh, 0);
    if (!truncated) {
        TV_ERROR(kTarget, "overwrite {}", truncated.error().display());
        return status_of(truncated.error());
    }
    // Must follow the truncation: the row is looked up again, so the size comes from the state
    // after the cut.
    return get_file_info(drive, file, info);
}

// Searches the table by handle number on each call instead of keeping an entry in the context, so
// an unknown handle ends as an error status with info unchanged.
NTSTATUS get_file_info(DriveContext& drive, const DriveFileContext& file, FileInfo* info) {
    TV_DEBUG(kTarget, "get_file_info");
    auto row = find_entry_by_fh(*drive.file_system, file.fh);
    if (!row) {
        TV_ERROR(kTarget, "get_file_info {}", row.error().display());
        return status_of(row.error());
    }
    // Has to run before the two size fields are set below, because it fills the same structure
    // from the entry and would overwrite them.
    fill_file_info(*row->entry, info);
    // A descriptor opened before another version took the file's place
    // measures the version it reads.
    info->FileSize = opened_version_size(*row);
    // Rounds up to whole blocks of 4096: a size of 1 gives 4096, 4096 stays 4096, 4097 gives 8192
    // and an empty file gives 0. It is derived from the size just set, so the two fields agree.
    info->AllocationSize = (info->FileSize + 4095) / 4096 * 4096;
    return pw::STATUS_SUCCESS;
}

NTSTATUS get_file_info_callback(FileSystem* fs, void* file_context, FileInfo* info) {
    return get_file_info(context_of(fs), file_context_of(file_context), info);
}

}  // namespace cloudapi::drives
