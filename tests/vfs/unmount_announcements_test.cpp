#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "kit/data_dir.hpp"
#include "vfs/fs/push_stream.hpp"
#include "drives/mount_manager.hpp"
#include "service/shutdown.hpp"
#include "support/fuse_mounts.hpp"
#include "support/text_files.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::drives::MountPointEvent;
using cloudapi::drives::load_and_auto_mount;
using cloudapi::drives::mount_manager;
using cloudapi::service::unmount_and_announce_drives;
using cloudapi::settings::config_file;
using cloudapi::settings::load_config;
using cloudapi::vfs::fs::MountReply;
using cloudapi::vfs::fs::subscribe_push_messages;

namespace {

bool in_mount_table(const std::filesystem::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(" " + folder.string() + " ") != std::string::npos) return true;
    }
    return false;
}

// The shutdown unmounts every mounted drive and announces each unmount to
// the push subscribers; a mount point that never mounted is neither
// unmounted nor announced.
TEST(UnmountAnnouncements, EveryMountedDriveIsUnmountedAndAnnouncedOnce) {
    // The mount table is process-wide: start from an empty one, as the
    // service does, whichever test of the group ran before.
    {
        std::unique_lock guard(mount_manager().lock);
        mount_manager().mount_points.clear();
    }
    const auto mounted = cloudapi::testing::in_process_mount_folder("unmounted") / "drive";
    const auto point = [](const std::string& folder, bool auto_mount) {
        return "[[mount_points]]\nsource_path = \"/fake\"\nmount_point = \"" + folder +
               "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"755\"\n"
               "local_mount = true\nauto_mount = " +
               (auto_mount ? "true" : "false") + "\n";
    };
    write_file(config_file().path(), "[webconfig]\nhttp_port = 8000\n\n" +
                                         point("/mnt/never", false) + point(mounted.string(), true));
    ASSERT_TRUE(load_config().has_value());
    (void)load_and_auto_mount();
    ASSERT_TRUE(in_mount_table(mounted));
    auto replies = subscribe_push_messages(8);

    const auto events = run(unmount_and_announce_drives());

    EXPECT_EQ(events, (std::vector<MountPointEvent>{{"unmount", mounted.string(), "success", ""}}));
    EXPECT_FALSE(in_mount_table(mounted));
    auto reply = run(replies.receive());
    ASSERT_TRUE(reply);
    const auto* pushed = std::get_if<MountReply>(&*reply);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->mount_point, mounted.string());
    EXPECT_TRUE(pushed->unmount);
    EXPECT_TRUE(pushed->success);
    EXPECT_EQ(pushed->reason, "");
    // A second pass finds nothing mounted: no event, no announcement.
    EXPECT_TRUE(run(unmount_and_announce_drives()).empty());
}

}  // namespace
}  // namespace cloudapi::testing
