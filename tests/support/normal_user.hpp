// A normal Unix user for tests that run the service as most users run it:
// made once with useradd, with /dev/fuse open to every user as Debian has
// it, so that its own drives mount through fusermount3.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cloudapi::testing {

struct NormalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user "tavrin-test-user", made when missing; none unless this process
// runs as root and the user can be made.
std::optional<NormalUser> normal_user();

// Hands `folder` and everything below it to the user, as their own files.
void give_to(const NormalUser& user, const std::filesystem::path& folder);

}  // namespace cloudapi::testing
