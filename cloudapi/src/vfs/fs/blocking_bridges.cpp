/*
 * Lets plain threads run handle operations by handing a task to block_on and waiting for its
 * result. Opening by path first turns the drive's name and access mask into a tree path, a process
 * and open flags, then looks the entry up and gives it a handle. Results and errors of the
 * operations come back unchanged.
 */
#include "vfs/fs/blocking_bridges.hpp"

#include <string>
#include <utility>

#include "vfs/fs/file_handles.hpp"
#include "vfs/fs_listing.hpp"
#include "platform/process_identity.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::block_on;
using kit::utf8_lossy;
using entry::EntryPtr;

namespace {

// Access rights that ask to change the file's content.
constexpr std::uint32_t kWriteDataRight = 0x2;
constexpr std::uint32_t kAppendDataRight = 0x4;
constexpr std::uint32_t kWriteOpenFlags = 2;

// Wraps the plain call get_path_by_fh in a task, because block_on takes one.
Task<Result<std::string>> path_of(VirtualFileSystem& fs, std::uint64_t fh) {
    co_return get_path_by_fh(fs, fh);
}

// Takes the path and process by value, so the task's own frame owns them across its suspensions.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_path(VirtualFileSystem& fs, std::string path,
                                                           ProcessInfo process,
                                                           std::uint32_t flags) {
    auto found = co_await find_by_path_default(fs, path);
    if (!found) co_return std::unexpected(found.error());
    EntryPtr entry = std::move(*found);
    // Anything that is not a file is only filed in the table under a new number; the flags play no
    // part.
    if (!entry->is_file()) {
        const std::uint64_t fh = fs.next_fh();
        insert_into_fh_table(fs, fh, std::move(process), entry);
        co_return std::pair{fh, std::move(entry)};
    }
    co_return co_await open_found_file(fs, std::move(process), std::move(path), std::move(entry), flags);
}

}  // namespace

Result<std::string> get_path_by_fh_blocking(VirtualFileSystem& fs, std::uint64_t fh) {
    return block_on(path_of(fs, fh));
}

VoidResult write_by_fh_blocking(VirtualFileSystem& fs, std::uint64_t fh, std::uint64_t size) {
    return block_on(truncate_by_fh(fs, fh, size));
}

Result<std::pair<std::uint64_t, EntryPtr>> open_path_blocking(VirtualFileSystem& fs,
                                                              std::string_view source_path,
                                                              std::string_view file_name,
                                                              std::uint32_t pid,
                                                              std::uint32_t granted_access) {
    std::string relative = utf8_lossy(file_name);
    // A name without the leading backslash is emptied, so the join below yields the source path
    // itself.
    if (relative.empty() || relative.front() != '\\') relative.clear();
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    // The leading separator goes, so that the name is joined as a relative path: "\docs\a.txt"
    // under "/acc" becomes "/acc/docs/a.txt".
    if (!relative.empty()) relative.erase(0, 1);
    const std::string path = VPath(source_path).join(relative).str();
    // The handle is recorded for the thread group, so threads of one process count as one; the
    // given id is used when no group is found.
    ProcessInfo process{platform::thread_group_id(pid).value_or(pid), std::nullopt};
    // Either right is enough: a mask of 0x4 gives flags 2, a mask of 0x1 gives 0.
    const std::uint32_t flags =
        (granted_access & (kWriteDataRight | kAppendDataRight)) != 0 ? kWriteOpenFlags : 0;
    return block_on(open_path(fs, path, std::move(process), flags));
}

}  // namespace cloudapi::vfs::fs
