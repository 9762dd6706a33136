/*
 * Carries out changes to files that are already open on the drive and answers the host with an
 * NTSTATUS. Every callback refuses on a read-only drive before it changes anything, then runs a
 * small coroutine through block or calls a blocking bridge, so the calling thread waits for the
 * outcome. The coroutines take the file system as a shared_ptr and strings by value, so their
 * frames own what they use while suspended. Callbacks that return a FileInfo fill it after the
 * change has succeeded, while set_delete and rename answer with a status alone.
 */
#include "drives/setters.hpp"

#include "drives/drive_context.hpp"
#include "drives/open_create.hpp"
#include "drives/status_mapping.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/file_mode.hpp"
#include "vfs/fs/file_times.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/provider/api.hpp"
#include "kit/vpath.hpp"
#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::fail;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::get_parent_path;
using vfs::get_subfiles;
using vfs::is_search_result;
using vfs::entry::EntryPtr;
using vfs::entry::stored_alike;
using vfs::fs::AtTarget;
using vfs::fs::find_entry_by_fh;
using vfs::fs::get_path_by_fh_blocking;
using vfs::fs::rename_path;
using vfs::fs::set_mode_by_fh;
using vfs::fs::set_times_by_fh;
using vfs::fs::write_by_fh_blocking;

namespace pw = fuse_host;

namespace {

// Win32 code that set_delete converts before answering. error_to_ntstatus uses the same 145 for
// DirectoryNotEmpty, so the host gets one status for a full folder whichever way it was noticed.
constexpr std::uint32_t kErrorDirNotEmpty = 145;

// Gives the error's text when the handle has no path, so a log line cannot make a callback fail.
// The look-up blocks, which is why callers test the log level first.
std::string path_for_log(DriveContext& drive, std::uint64_t fh) {
    auto path = get_path_by_fh_blocking(*drive.file_system, fh);
    return path ? *path : path.error().display();
}

// Both parameters are held by value: get_subfiles works on a reference to *fs, and the shared_ptr
// in this frame keeps that object alive until the listing is done.
Task<Result<std::vector<EntryPtr>>> children_of(std::shared_ptr<VirtualFileSystem> fs, std::string path) {
    co_return co_await get_subfiles(*fs, std::nullopt, std::move(path), false, false, false);
}

// Zero means "leave this time alone": 0 becomes nullopt, and any other value goes on unchanged,
// without a conversion of units.
std::optional<FileTime> time_or_none(std::uint64_t time) {
    if (time == 0) return std::nullopt;
    return time;
}

// Only access and write time can be passed on here; creation and change time have no way to the
// storage and are merely echoed by set_basic_info.
Task<VoidResult> times_to(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh,
                          std::optional<FileTime> access_time, std::optional<FileTime> write_time) {
    co_return co_await set_times_by_fh(*fs, fh, access_time, write_time);
}

Task<VoidResult> mode_to(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh, std::uint32_t mode) {
    co_return co_await set_mode_by_fh(*fs, fh, mode);
}

// OtherDevice is a result and not an error, so rename can give it a status of its own without
// logging a failure or going through the error mapping.
enum class Moved { Done, OtherDevice };

// A move that would have to copy the data (into another account, into or
// out of an encrypted folder) is not done by a rename: the caller answers
// "not the same device", and programs copy the file themselves and return
// once it is complete at its destination.
Task<Result<Moved>> move_to(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh,
                            std::string new_path, bool replace_if_exists) {
    // The row supplies both the entry to move and the process handed to rename_path, so the source
    // is whatever the handle has open and not a name the host passed.
    auto row = fs->fh_table.lookup(fh);
    if (!row) co_return fail(ErrorKind::NotFound, fmt::format("fh {} not found", fh));
    // A rename inside one folder needs no storage check. From /a/x.txt to /a/y.txt both parents
    // are /a and the block below is skipped; from /a/x.txt to /b/x.txt, /b is looked up and
    // compared with the entry.
    auto new_parent = get_parent_path(new_path);
    auto old_parent = get_parent_path(row->entry->get_path());
    if (new_parent && old_parent && VPath(*new_parent) != VPath(*old_parent)) {
        // The destination folder has to exist: a failed look-up ends the move with that error
        // before anything is renamed.
        auto folder = co_await find_by_path_default(*fs, *new_parent);
        if (!folder) co_return std::unexpected(folder.error());
        // Has to come before rename_path, so that nothing has moved when the caller is told to
        // copy the file itself.
        if (!stored_alike(*row->entry, **folder)) co_return Moved::OtherDevice;
    }
    // The target's check is the rename's own, under its name lock.
    const AtTarget at_target = replace_if_exists ? AtTarget::Replace : AtTarget::Refuse;
    auto renamed =
        co_await rename_path(*fs, row->process, row->entry, std::move(new_path), false, at_target);
    if (!renamed) co_return std::unexpected(renamed.error());
    co_return Moved::Done;
}

}  // namespace

// Works in three steps: store the times that can be kept, fill the record from the file, then lay
// the requested values over that record. With creation_time T and the other times 0, the storage
// is handed two empty times, and the answer shows T as creation time beside the file's own write
// time.
NTSTATUS set_basic_info(FileSystem* fs, void* file_context, std::uint32_t file_attributes,
                        std::uint64_t creation_time, std::uint64_t last_access_time,
                        std::uint64_t last_write_time, std::uint64_t change_time, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const DriveFileContext& file = file_context_of(file_context);
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        TV_DEBUG(kTarget, "set_basic_info {} {} file_attributes {} creation/last_access/write/changetime {}/{}/{}/{}",
                 file.fh, path_for_log(drive, file.fh), file_attributes, creation_time,
                 last_access_time, last_write_time, change_time);
    }
    if (drive.read_only) return read_only_status();
    // The path is not used afterwards; the look-up makes a handle that is no longer known fail
    // here, before any time is sent to the storage.
    auto path = get_path_by_fh_blocking(*drive.file_system, file.fh);
    if (!path) return status_of(path.error());
    // Times the storage can keep are stored there; the others are answered
    // as asked and the file keeps its own.
    auto kept = block(times_to(drive.file_system, file.fh, time_or_none(last_access_time),
                               time_or_none(last_write_time)));
    if (!kept) {
        TV_ERROR(kTarget, "set_basic_info error {}", kept.error().display());
        return status_of(kept.error());
    }
    // Must run before the assignments below, since it fills the record that they partly overwrite.
    const NTSTATUS status = get_file_info(drive, file, info);
    if (!pw::nt_success(status)) return status;
    // INVALID_FILE_ATTRIBUTES marks attributes that were not given, as 0 does for the times. These
    // assignments change the answer only, not the file.
    if (file_attributes != pw::INVALID_FILE_ATTRIBUTES) info->FileAttributes = file_attributes;
    if (creation_time != 0) info->CreationTime = creation_time;
    if (last_access_time != 0) info->LastAccessTime = last_access_time;
    if (last_write_time != 0) info->LastWriteTime = last_write_time;
    if (change_time != 0) info->ChangeTime = change_time;
    return pw::STATUS_SUCCESS;
}

// The mode goes to the storage first and the record is filled afterwards, so the answer reflects
// what the file has now. The log prints the mode in octal, 0644 as 644.
NTSTATUS set_unix_mode(FileSystem* fs, void* file_context, std::uint32_t mode, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const DriveFileContext& file = file_context_of(file_context);
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        TV_DEBUG(kTarget, "set_unix_mode {} {} mode {:o}", file.fh, path_for_log(drive, file.fh), mode);
    }
    if (drive.read_only) return read_only_status();
    // A storage that keeps modes has the new one from now on; the others
    // answer as if it were kept, so that cp -p, rsync -a, tar x and install
    // onto them still succeed, and the file shows the mount's mode.
    auto kept = block(mode_to(drive.file_system, file.fh, mode));
    if (!kept) {
        TV_ERROR(kTarget, "set_unix_mode error {}", kept.error().display());
        return status_of(kept.error());
    }
    return get_file_info(drive, file, info);
}

// A request for allocation size alone changes nothing and is answered with the current record;
// only a request for the file size itself resizes.
NTSTATUS set_file_size(FileSystem* fs, void* file_context, std::uint64_t new_size,
                       bool set_allocation_size, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    const DriveFileContext& file = file_context_of(file_context);
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        TV_DEBUG(kTarget, "set_file_size {} {}", file.fh, path_for_log(drive, file.fh));
    }
    if (drive.read_only) return read_only_status();
    if (!set_allocation_size) {
        // Passes just a handle and the new length, no data. On failure the callback returns
        // without touching info.
        auto resized = write_by_fh_blocking(*drive.file_system, file.fh, new_size);
        if (!resized) {
            TV_ERROR(kTarget, "set_file_size error {}", resized.error().display());
            return status_of(resized.error());
        }
    }
    return get_file_info(drive, file, info);
}

// Decides whether deletion may go ahead and removes nothing itself. The checks run from cheap to
// costly: drive, handle, kind of entry, and for folders a listing.
NTSTATUS set_delete(FileSystem* fs, void* file_context, const char16_t*, bool delete_file) {
    DriveContext& drive = context_of(fs);
    const DriveFileContext& file = file_context_of(file_context);
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        TV_DEBUG(kTarget, "set_delete {}, {} delete_file:{}", file.fh, path_for_log(drive, file.fh), delete_file);
    }
    if (drive.read_only) return read_only_status();
    auto row = find_entry_by_fh(*drive.file_system, file.fh);
    if (!row) return status_of(row.error());
    // Search results are refused with the same status as a read-only drive, even where the drive
    // can be written.
    if (is_search_result(*row->entry)) return read_only_status();
    if (!row->entry->is_dir()) return pw::STATUS_SUCCESS;
    // Only folders get this far. One child is enough for a refusal, and a listing that fails is
    // reported as its own error instead of being taken for an empty folder.
    auto children = block(children_of(drive.file_system, row->entry->get_path()));
    if (!children) return status_of(children.error());
    return children->empty() ? pw::STATUS_SUCCESS : pw::nt_status_from_win32(kErrorDirNotEmpty);
}

// The old name serves the log only; the handle says what is moved. The new name is turned into a
// virtual path under the drive's source path.
NTSTATUS rename(FileSystem* fs, void* file_context, const char16_t* name, const char16_t* new_name,
                bool replace_if_exists) {
    DriveContext& drive = context_of(fs);
    TV_DEBUG(kTarget, "rename {} to {}", pw::utf16_to_utf8(pw::terminated_view(name)),
             pw::utf16_to_utf8(pw::terminated_view(new_name)));
    if (drive.read_only) return read_only_status();
    // to_virtual_path expects the terminator to be counted: "\b.txt" has 6 units, so the length
    // passed is 7.
    const std::size_t length = pw::terminated_view(new_name).size() + 1;
    const std::string new_path = to_virtual_path(drive.source_path, new_name, length);
    auto moved = block(move_to(drive.file_system, file_context_of(file_context).fh, new_path,
                               replace_if_exists));
    if (!moved) {
        TV_ERROR(kTarget, "rename error {}", moved.error().display());
        return status_of(moved.error());
    }
    return *moved == Moved::OtherDevice ? pw::STATUS_NOT_SAME_DEVICE : pw::STATUS_SUCCESS;
}

}  // namespace cloudapi::drives
