// One open file of the local-folder storage and the blocking I/O on it.
//
// A LocalFileHandle is shared (std::shared_ptr) between the storage's tables
// and the operations under way; the file closes when the last holder lets
// go, so a handle taken out of a table stays usable by operations that hold
// it. Reads take no turn: they read by position on the handle's own
// descriptor, which stays open while they hold the handle, so reads of one
// file run side by side. The other operations take the handle's lock (first
// come, first served), work on a second descriptor of the same open file
// (dup) on the blocking pool, and close that descriptor when done.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vfs/local_disk/unique_fd.hpp"
#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "kit/async_mutex.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::apilocalfile {

using vfs::local_disk::UniqueFd;

using kit::AsyncMutex;
using kit::AsyncMutexGuard;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// open(2) flags for C-runtime style open flags: read access always; 0x1 or
// 0x2 add write access, 0x8 append, 0x100 create when missing, 0x200
// truncate; no other bit has an effect and creation is never exclusive.
int open_options_from_flags(std::uint32_t flags);

class LocalFileHandle {
public:
    explicit LocalFileHandle(UniqueFd file);
    LocalFileHandle(const LocalFileHandle&) = delete;
    LocalFileHandle& operator=(const LocalFileHandle&) = delete;

    // Waits for this handle's turn.
    Task<AsyncMutexGuard> lock();
    // A second descriptor of the same open file (same position and status),
    // owned by the caller.
    Result<UniqueFd> duplicate() const;
    // The handle's own descriptor, open for as long as the handle lives: for
    // positional reads only, which leave the shared position alone.
    int fd() const { return file_.get(); }

private:
    AsyncMutex mutex_;
    UniqueFd file_;
};

// Blocking I/O on one descriptor.

// Up to `length` bytes at `offset`: fewer only at the end of the file, none
// at or behind it. The buffer is sized once, to what the file can give.
Result<std::vector<std::uint8_t>> read_file_at(int fd, std::uint64_t offset,
                                               std::uint64_t length);
// Writes all of `data` at `offset` and returns its length. A failed write is
// logged ("write file error ...") and returned as Io.
Result<std::uint64_t> write_file_at(int fd, std::uint64_t offset,
                                    std::span<const std::uint8_t> data);
// Sets the file's length; a longer length extends it with zero bytes.
VoidResult set_file_len(int fd, std::uint64_t length);
// Writes the file's data through to the disk, reporting any earlier failed
// write-back.
VoidResult sync_file_data(int fd);
// The file's current length.
Result<std::uint64_t> file_length(int fd);
// Sets the access and modification times that are given (FILETIME) and
// leaves the other one as it is.
VoidResult set_file_times(int fd, std::optional<FileTime> access_time,
                          std::optional<FileTime> write_time);

}  // namespace cloudapi::storages::apilocalfile
