/*
 * Provides an unprivileged account, creating it on demand and opening the FUSE device, and hands
 * file trees over to it.
 */
#include "support/normal_user.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace cloudapi::testing {

namespace {

constexpr const char* kName = "tavrin-test-user";

}  // namespace

std::optional<NormalUser> normal_user() {
    if (::geteuid() != 0) return std::nullopt;
    // Test groups run side by side: another may be making it right now, and
    // useradd refuses while /etc/passwd is locked.
    const std::string command =
        fmt::format("useradd --no-create-home --user-group --shell /usr/sbin/nologin {} >/dev/null 2>&1", kName);
    // The lookup precedes each attempt, so a user made by another process ends the loop too; 30
    // failures sleep about six seconds in all.
    for (int attempt = 0; attempt < 30 && ::getpwnam(kName) == nullptr; ++attempt) {
        if (std::system(command.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Looked up again because the loop's last attempt is followed by no lookup.
    const passwd* entry = ::getpwnam(kName);
    if (entry == nullptr) return std::nullopt;
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0) return std::nullopt;
    // 0006 is read and write for others: mode 0660 leaves 0 and needs the chmod, 0666 leaves 6 and
    // skips it.
    if ((st.st_mode & 0006) != 0006 && ::chmod("/dev/fuse", 0666) != 0) return std::nullopt;
    return NormalUser{kName, entry->pw_uid, entry->pw_gid};
}

void give_to(const NormalUser& user, const std::filesystem::path& folder) {
    // The iterator below does not yield the folder itself. lchown changes a symbolic link, not its
    // target.
    if (::lchown(folder.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown " + folder.string());
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (::lchown(item.path().c_str(), user.uid, user.gid) != 0) {
            throw std::runtime_error("chown " + item.path().string());
        }
    }
}

}  // namespace cloudapi::testing
