/*
 * Wraps the POSIX calls that local files need: positioned reads and writes, length, truncation,
 * times and syncing, each on a bare descriptor. Failures come back as a CoreError built from
 * errno. Reads and writes carry their own offset, so they neither use nor move the descriptor's
 * file position. LocalFileHandle owns one descriptor and a mutex, but the functions here don't
 * take that lock; callers that need several steps to stay together must hold it.
 */
#include "storages/apilocalfile/file_handle.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/logging/logging.hpp"

namespace cloudapi::storages::apilocalfile {

using vfs::local_disk::UniqueFd;

using kit::AsyncMutexGuard;
using kit::CoreError;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::io_error_from_errno;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;

namespace {

constexpr const char* kTarget = "cloudapi::api::apilocalfile";

// The default argument is evaluated at the call, so errno is taken before other code can change
// it.
std::unexpected<CoreError> io_failure(int err = errno) {
    return fail(io_error_from_errno(err));
}

}  // namespace

int open_options_from_flags(std::uint32_t flags) {
    // Write-only (1) also opens for reading and writing, so the handle can be read back; 0x101
    // gives O_RDWR | O_CREAT.
    int options = (flags & 0x3) != 0 ? O_RDWR : O_RDONLY;
    if (flags & 0x8) {
        options |= O_APPEND;
    }
    if (flags & 0x100) {
        options |= O_CREAT;
    }
    if (flags & 0x200) {
        options |= O_TRUNC;
    }
    return options;
}

LocalFileHandle::LocalFileHandle(UniqueFd file) : file_(std::move(file)) {}

Task<AsyncMutexGuard> LocalFileHandle::lock() {
    return mutex_.lock();
}

Result<UniqueFd> LocalFileHandle::duplicate() const {
    // The duplicate shares the open file description, status flags included, but has its own
    // lifetime. Close-on-exec must be requested because a plain dup would clear it.
    UniqueFd second(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!second) {
        return io_failure();
    }
    return second;
}

Result<std::uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return io_failure();
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<std::uint8_t>> read_file_at(int fd, std::uint64_t offset,
                                               std::uint64_t length) {
    auto size = file_length(fd);
    if (!size) {
        return fail(size.error());
    }
    // A request far behind or beyond the end allocates only what is there.
    std::uint64_t available = *size > offset ? *size - offset : 0;
    // With 100 bytes in the file, offset 90 and length 50 allocate 10; an offset at or past the
    // end gives an empty result, not an error.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, available)));
    std::size_t count = 0;
    while (count < buffer.size()) {
        ssize_t n = ::pread(fd, buffer.data() + count, buffer.size() - count,
                            static_cast<off_t>(offset + count));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_failure();
        }
        // The file became shorter after its length was taken; the resize below drops the unread
        // tail.
        if (n == 0) {
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    buffer.resize(count);
    return buffer;
}

Result<std::uint64_t> write_file_at(int fd, std::uint64_t offset,
                                    std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                             static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return leaves errno unset, so it is reported as EIO instead of looping forever.
        // The error is built before logging, which could change errno.
        if (n <= 0) {
            CoreError error = io_error_from_errno(n < 0 ? errno : EIO);
            TV_ERROR(kTarget, "write file error {}", error.display());
            return fail(std::move(error));
        }
        written += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint64_t>(data.size());
}

VoidResult set_file_len(int fd, std::uint64_t length) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        return io_failure();
    }
    return {};
}

namespace {

timespec timespec_of(std::optional<FileTime> time) {
    if (!time) return {0, UTIME_OMIT};
    if (*time <= kUnixEpochFileTime) return {0, 0};
    // Ticks are 100 ns, so 15,000,000 past the epoch become 1 s and 500,000,000 ns.
    const FileTime ticks = *time - kUnixEpochFileTime;
    return {static_cast<time_t>(ticks / kFileTimeTicksPerSecond),
            static_cast<long>((ticks % kFileTimeTicksPerSecond) * 100)};
}

}  // namespace

VoidResult set_file_times(int fd, std::optional<FileTime> access_time,
                          std::optional<FileTime> write_time) {
    // futimens expects access time first, then modification time; an absent one keeps its value on
    // disk.
    const timespec times[2] = {timespec_of(access_time), timespec_of(write_time)};
    if (::futimens(fd, times) != 0) {
        return io_failure();
    }
    return {};
}

VoidResult sync_file_data(int fd) {
    // fdatasync also writes the metadata needed to read the data back, such as a new length, but
    // may leave out timestamps.
    if (::fdatasync(fd) != 0) {
        return io_failure();
    }
    return {};
}

}  // namespace cloudapi::storages::apilocalfile
