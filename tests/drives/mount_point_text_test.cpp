// Which mount point texts may become a folder to mount on.
#include <gtest/gtest.h>

#include <string>

#include "drives/mount_point.hpp"

namespace cloudapi::drives {

using cloudapi::kit::ErrorKind;

namespace {

using namespace std::string_literals;

TEST(MountPointText, UsersFoldersAreTakenSystemFoldersRefused) {
    EXPECT_EQ(resolve_mount_point("/home/user/drive/").value(), "/home/user/drive");
    EXPECT_EQ(resolve_mount_point("/mnt/a/../b").value(), "/mnt/b");
    // The kernel sees a path only up to its first NUL: "/etc\0x" would
    // mount on /etc.
    for (const std::string& text : {"/"s, "/etc/x"s, "/home"s, "relative"s, ""s, "/etc\0x"s, "/mnt/m\0/x"s}) {
        auto refused = resolve_mount_point(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << text;
    }
}

}  // namespace
}  // namespace cloudapi::drives
