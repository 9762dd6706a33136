/*
 * Probes for what FUSE mounts need and manages the folders they are made on.
 */
#include "support/fuse_mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace cloudapi::testing {

std::filesystem::path in_process_mount_folder(const std::string& name) {
    const auto folder = std::filesystem::path(std::string(std::getenv("TAVRIN_HOME")) + "-mounts") / name;
    std::filesystem::create_directories(folder);
    return folder;
}

bool fuse_usable() {
    // Opening for read and write tests permission as well as presence.
    const int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) return false;
    ::close(fd);
    return std::system("command -v fusermount3 >/dev/null 2>&1") == 0;
}

MountDir::MountDir(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
}

// The result is dropped, since the test may already have unmounted the folder, which itself stays
// on disk.
MountDir::~MountDir() { (void)std::system(("fusermount3 -u -z '" + path_.string() + "' 2>/dev/null").c_str()); }

}  // namespace cloudapi::testing
