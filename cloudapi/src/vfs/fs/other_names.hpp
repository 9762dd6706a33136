// The names under which the drive adapter, the transfer queue, the WebDAV
// server and the API handlers know some file-system operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/push_stream.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::EntryPtr;

// Fixes create_dir's last argument to true, so callers of this name cannot choose it. Like the
// other Task wrappers here it is a plain function, not a coroutine: it returns the callee's task
// itself.
inline Task<Result<EntryPtr>> create_dir_by_path(VirtualFileSystem& fs, std::string path,
                                                 ProcessInfo process) {
    return create_dir(fs, std::move(process), std::move(path), true);
}

// Takes a path and leaves finding the entry to the callee; remove_entry is the counterpart for
// callers that already hold an entry.
inline Task<VoidResult> delete_path(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                                    bool allow_search_results, bool notify_drives,
                                    bool permanently) {
    return remove_path_exclusively(fs, std::move(process), std::move(path), allow_search_results,
                                   notify_drives, permanently);
}

// Needs an entry the caller has already found and reports just success or failure. Callers that
// have only the old path, or want the resulting string, use move_or_rename_entry.
inline Task<VoidResult> move_or_rename_by_path(VirtualFileSystem& fs, ProcessInfo process,
                                               EntryPtr entry, std::string new_path,
                                               bool notify_drives) {
    return rename_path(fs, std::move(process), std::move(entry), std::move(new_path),
                       notify_drives);
}

// The API's RenameFile and MoveFile and the batch moves of locally written
// files know the checked rename by path under this name.
inline Task<Result<std::string>> move_or_rename_entry(VirtualFileSystem& fs, ProcessInfo process,
                                                      std::string old_path, std::string new_path,
                                                      bool notify_drives) {
    return rename_by_path(fs, std::move(process), std::move(old_path), std::move(new_path),
                          notify_drives);
}

// The delete of one entry as the folder backup and the drive's clean-up
// name it: the file system's checked delete.
inline Task<VoidResult> remove_entry(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                                     bool allow_search_results, bool notify_drives,
                                     bool permanently) {
    return delete_entry(fs, std::move(process), std::move(entry), allow_search_results,
                        notify_drives, permanently);
}

// Ownership of the entry pointer goes to open_file, while the flags are forwarded without a check
// here.
inline Task<Result<std::uint64_t>> open_entry_handle(VirtualFileSystem& fs, ProcessInfo process,
                                                     EntryPtr entry, std::uint32_t flags) {
    return open_file(fs, std::move(process), std::move(entry), flags);
}

// Answers at once instead of through a task. The result may be empty, so callers must test it
// before use.
inline std::optional<OpenFile> lookup_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    return fs.fh_table.lookup(fh);
}

// Synchronous like lookup_fh, but changes the table, so the handle's number must not be used for
// later lookups.
inline std::optional<OpenFile> remove_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    return fs.fh_table.remove(fh);
}

// The span owns no bytes: the caller has to keep the buffer alive and unchanged until the returned
// task has finished.
inline Task<Result<std::uint64_t>> write_dav_file_data(VirtualFileSystem& fs, std::uint64_t fh,
                                                       std::span<const std::uint8_t> data,
                                                       std::uint64_t offset) {
    return write_by_fh(fs, fh, data, offset);
}

// Yields detail properties, not an EntryPtr. The pointer is to const, so the caller shares the
// object without being able to alter it.
inline Task<Result<std::shared_ptr<const provider::FileDetailProperties>>> get_cached_file_properties(
    VirtualFileSystem& fs, std::string path) {
    return find_entry_for_request(fs, std::move(path));
}

// Both channel ends move into the task. It ends when the notices close, when a reply can't be sent
// or after a LostNotice, and then erases `key` from the subscriber map, so the key must be the one
// the subscriber is registered under.
inline Task<void> push_event_converter(std::string key, ChannelReceiver<PushNotice> notices,
                                       ChannelSender<PushReply> replies) {
    return run_push_subscriber(std::move(key), std::move(notices), std::move(replies));
}

}  // namespace cloudapi::vfs::fs
