/*
 * Gives a test a randomly named mount folder that is detached and removed when its object goes,
 * and runs shell commands through a pipe.
 */
#include "mount_fixture.hpp"

#include "support/fuse_mounts.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace cloudapi::testing {

MountFolder::MountFolder() {
    std::random_device seed;
    path_ = in_process_mount_folder("tavrin-mnt-" + std::to_string(seed()));
}

MountFolder::~MountFolder() {
    // A lazy unmount detaches even a busy mount, and must come before the remove.
    shell("fusermount3 -u -z '" + path_.string() + "' 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

bool fuse_available() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::geteuid() == 0; }

ShellResult shell(const std::string& command) {
    ShellResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal gives -1, the same as a pipe that never opened.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace cloudapi::testing
