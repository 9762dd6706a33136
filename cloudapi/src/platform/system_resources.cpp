/*
 * Asks the system for the number of online processors and for the space on a volume.
 */
#include "platform/system_resources.hpp"

#include <cerrno>

#include <sys/statvfs.h>
#include <unistd.h>

namespace cloudapi::platform {

using kit::Result;
using kit::fail;
using kit::io_error_from_errno;

unsigned logical_processor_count() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; callers then get 1.
    return count > 0 ? static_cast<unsigned>(count) : 1U;
}

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) {
        return fail(io_error_from_errno(errno, path.string()));
    }
    // The block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes are
    // 4,096,000 bytes.
    const std::uint64_t unit = volume.f_frsize;
    return DiskSpace{.total_bytes = volume.f_blocks * unit,
                     .free_bytes = volume.f_bfree * unit,
                     .available_bytes = volume.f_bavail * unit};
}

}  // namespace cloudapi::platform
