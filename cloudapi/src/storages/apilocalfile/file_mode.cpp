#include "storages/apilocalfile/file_mode.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace cloudapi::storages::apilocalfile {

using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::io_error_from_errno;
using vfs::local_disk::LocalPath;

VoidResult set_disk_mode(const LocalPath& path, std::uint32_t mode) {
    // The walk beneath the account's folder is the one every open takes; the
    // mode is then set on what it reached, through its descriptor, so that
    // nothing renamed or relinked meanwhile is followed elsewhere.
    auto fd = path.open(O_PATH);
    if (!fd) return fail(fd.error());
    const std::string reached = "/proc/self/fd/" + std::to_string(fd->get());
    if (::fchmodat(AT_FDCWD, reached.c_str(), static_cast<mode_t>(mode & 0777), 0) != 0) {
        return fail(io_error_from_errno(errno));
    }
    return VoidResult{};
}

Result<std::uint32_t> disk_mode_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error_from_errno(errno));
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Result<std::uint32_t> disk_mode_at(const LocalPath& path) {
    auto fd = path.open(O_PATH);
    if (!fd) return fail(fd.error());
    return disk_mode_of(fd->get());
}

}  // namespace cloudapi::storages::apilocalfile
