// The blocking file-system work of the local-folder storage, one function
// per operation, each meant to run as one call on the blocking pool. Every
// path is a LocalPath, so nothing here can reach outside the account's
// folder. Failures of the system are Io with the system's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vfs/local_disk/local_path.hpp"
#include "kit/core_error.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::vfs::local_disk {

using kit::FileTime;
using kit::Result;
using kit::VoidResult;

// What the storage needs of one file's metadata. A symbolic link is described
// by itself, not by what it points at, and never counts as a folder.
struct LocalMetadata {
    bool is_dir = false;
    std::uint64_t size = 0;
    // Birth time where the file system keeps one, else the last change.
    FileTime create_time = 0;
    FileTime access_time = 0;
    FileTime write_time = 0;
    // The permission bits (07777) of what the name leads to; 0 when a link
    // leads nowhere readable.
    std::uint32_t mode = 0;
};

struct LocalItem {
    // The file name as the folder holds it (bytes, not necessarily UTF-8).
    std::string name;
    LocalMetadata metadata;
};

struct LocalSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

// Opens a file for its content (`flags` are open(2) flags, `mode` that of a
// file it creates). A named pipe, a device or a socket is refused with
// PermissionDenied, looked at and never waited on (a pipe without a writer
// would hold the calling thread for good); a folder opens as LocalPath::open
// opens it, so that its reads fail with the system's own error.
Result<UniqueFd> open_local_file(const LocalPath& path, int flags, mode_t mode = 0);

// Metadata of the path's last component, not following it.
Result<LocalMetadata> stat_local(const LocalPath& path);
// Metadata of what the path leads to (symbolic links inside followed).
Result<LocalMetadata> stat_local_target(const LocalPath& path);

// Every item of the folder in the order the system gives them; an item whose
// metadata cannot be read (removed meanwhile) is left out.
Result<std::vector<LocalItem>> list_local_dir(const LocalPath& folder);

// The item of the folder named `name` (bytes) as list_local_dir gives it,
// by one look-up of that name; none where the listing would hold none (no
// such name, a name no listing holds, new content being written).
Result<std::optional<LocalItem>> find_local_item(const LocalPath& folder, std::string name);

// Creates the folder and the missing folders above it; an existing folder is
// no error, an existing file is.
VoidResult make_local_dirs(const LocalPath& folder);

// Removes a file or a symbolic link, or a folder with everything below it
// (links inside are removed, never followed). The root is refused.
VoidResult remove_local_path(const LocalPath& path);

// Renames one path to another in one step, replacing a file at `to`.
VoidResult rename_local_path(const LocalPath& from, const LocalPath& to);

// Renames one path to another in one step that refuses a taken `to`
// (AlreadyExists), by renameat2(RENAME_NOREPLACE). A file system without
// that flag gets a check and a plain rename: the caller holds the name's
// lock, so only another program can take the name in between.
VoidResult rename_local_path_if_free(const LocalPath& from, const LocalPath& to);

// Copies a regular file, or a folder tree, to `to` (merging into an existing
// folder; a file of the same name is refused, AlreadyExists). A missing source is NotFound;
// a source that is neither a file nor a folder is NotRegulaFile; copying a
// folder into itself is refused with InvalidInput. What was copied before a
// failure stays.
VoidResult copy_local_path(const LocalPath& from, const LocalPath& to);

// Total and free bytes of the file system holding the path.
Result<LocalSpace> local_space(const LocalPath& path);

}  // namespace cloudapi::vfs::local_disk
