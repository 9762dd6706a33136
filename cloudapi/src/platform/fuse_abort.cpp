#include "platform/fuse_abort.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace cloudapi::platform {

namespace {

constexpr const char* kControlFolder = "/sys/fs/fuse/connections";

bool write_abort(unsigned long connection) {
    const std::string path = fmt::format("{}/{}/abort", kControlFolder, connection);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fputs("1", file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Runs on a thread of its own: the mount namespace it leaves goes with it.
bool abort_in_own_namespace(unsigned long connection) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("fusectl", kControlFolder, "fusectl", 0, nullptr) != 0) return false;
    return write_abort(connection);
}

}  // namespace

bool abort_fuse_connection(unsigned long connection) {
    if (connection == 0) return false;
    if (write_abort(connection)) return true;
    bool aborted = false;
    std::thread helper([&] { aborted = abort_in_own_namespace(connection); });
    helper.join();
    return aborted;
}

}  // namespace cloudapi::platform
