/*
 * Ends an open in the host's callbacks: cleanup carries out a requested delete, flush commits
 * written data, and close gives the handle back and frees the DriveFileContext. Their work runs as
 * coroutines through block(), which holds the dispatcher thread until it is done. Cleanup and
 * flush turn errors into a status, while close can only log them.
 */
#include "drives/cleanup_close.hpp"

#include "drives/drive_context.hpp"
#include "drives/open_create.hpp"
#include "drives/status_mapping.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::drives {

using kit::Task;
using kit::VoidResult;
using vfs::VirtualFileSystem;
using vfs::fs::close_file_handle;
using vfs::fs::commit_file;
using vfs::fs::delete_by_fh;
using vfs::fs::find_entry_by_fh;
using vfs::fs::get_path_by_fh_blocking;

namespace pw = fuse_host;

namespace {

// fs is taken by value here and in the two coroutines below, so the coroutine frame owns a
// reference for as long as the callee works on *fs.
Task<VoidResult> delete_handle(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh) {
    co_return co_await delete_by_fh(*fs, fh);
}

Task<VoidResult> close_handle(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh) {
    co_return co_await close_file_handle(*fs, fh, 0, false);
}

// Commits a written file and queues its upload; nothing for a clean one.
Task<VoidResult> commit(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh) {
    // The row supplies the entry and the process recorded with the handle, so the commit does not
    // depend on which thread asked for the flush.
    auto row = find_entry_by_fh(*fs, fh);
    if (!row) co_return std::unexpected(row.error());
    co_return co_await commit_file(*fs, row->entry, fh, row->process, false, std::nullopt);
}

}  // namespace

NTSTATUS cleanup(FileSystem* fs, void* file_context, const char16_t*, std::uint32_t flags) {
    DriveContext& drive = context_of(fs);
    const std::uint64_t fh = file_context_of(file_context).fh;
    auto path = get_path_by_fh_blocking(*drive.file_system, fh);
    // A handle that does not resolve to a path is answered with success, and no delete is tried.
    if (!path) return pw::STATUS_SUCCESS;
    TV_DEBUG(kTarget, "cleanup {} fhpath: {} flags: {}", fh, *path, flags);
    if ((flags & pw::FspCleanupDelete) == 0 || drive.read_only) return pw::STATUS_SUCCESS;
    auto deleted = block(delete_handle(drive.file_system, fh));
    if (!deleted) {
        TV_ERROR(kTarget, "delete file {}", deleted.error().display());
        return status_of(deleted.error());
    }
    return pw::STATUS_SUCCESS;
}

void close(FileSystem* fs, void* file_context) {
    if (file_context == nullptr) return;
    DriveContext& drive = context_of(fs);
    auto* file = &file_context_of(file_context);
    TV_DEBUG(kTarget, "close fh {}", file->fh);
    auto closed = block(close_handle(drive.file_system, file->fh));
    if (!closed) TV_DEBUG(kTarget, "close error {}", closed.error().display());
    // Runs even when closing the handle failed. The buffer goes first because its pointer lives in
    // the context; file_context dangles once the context is deleted.
    pw::delete_directory_buffer(file->dir_buffer);
    delete file;
}

NTSTATUS flush(FileSystem* fs, void* file_context, FileInfo* info) {
    DriveContext& drive = context_of(fs);
    if (drive.read_only) return read_only_status();
    if (file_context == nullptr) {
        TV_WARN(kTarget, "no file context on flush");
        return pw::STATUS_SUCCESS;
    }
    const DriveFileContext& file = file_context_of(file_context);
    // The path serves just the debug line, so the lookup is skipped when that level is off.
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        auto path = get_path_by_fh_blocking(*drive.file_system, file.fh);
        TV_DEBUG(kTarget, "flush {} {}", file.fh, path ? *path : path.error().display());
    }
    auto committed = block(commit(drive.file_system, file.fh));
    if (!committed) {
        TV_ERROR(kTarget, "flush {}", committed.error().display());
        return status_of(committed.error());
    }
    return get_file_info(drive, file, info);
}

}  // namespace cloudapi::drives
