/*
 * Runs the start-up mounting on a configuration with three mount points and compares two accounts
 * of it: the events the call returns and the replies that reach a push subscriber. Both must agree
 * in order and outcome. The one auto-mounted drive is really mounted, in a folder made for the
 * test.
 */
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "kit/data_dir.hpp"
#include "vfs/fs/push_stream.hpp"
#include "drives/mount_manager.hpp"
#include "support/fuse_mounts.hpp"
#include "support/text_files.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::drives::load_and_auto_mount;
using cloudapi::drives::mount_manager;
using cloudapi::drives::unmount_all_drives;
using cloudapi::settings::config_file;
using cloudapi::settings::load_config;
using cloudapi::vfs::fs::MountReply;
using cloudapi::vfs::fs::subscribe_push_messages;

namespace {

// Gives one table of the configuration file. The path goes between quotes without escaping, so it
// must hold no quote or backslash.
std::string mount_point_text(const std::string& point, bool auto_mount) {
    return "[[mount_points]]\nsource_path = \"/fake\"\nmount_point = \"" + point +
           "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"755\"\nlocal_mount = true\n"
           "auto_mount = " +
           (auto_mount ? "true" : "false") + "\n";
}

// Start-up announces every configured mount point to the push subscribers:
// the auto-mounted one as mounted, the others as failed without a reason.
TEST(MountAnnouncements, EveryMountPointOfTheTableIsPushedWithItsOutcome) {
    // The mount table is process-wide: start from an empty one, as the
    // service does, whichever test of the group ran before.
    {
        std::unique_lock guard(mount_manager().lock);
        mount_manager().mount_points.clear();
    }
    const auto mounted = cloudapi::testing::in_process_mount_folder("announced") / "drive";
    write_file(config_file().path(), "[webconfig]\nhttp_port = 8000\n\n" +
                                         mount_point_text("/mnt/first", false) +
                                         mount_point_text(mounted.string(), true) +
                                         mount_point_text("/mnt/third", false));
    ASSERT_TRUE(load_config().has_value());
    // Subscribed before the mounting starts, so that the replies pushed during it have a receiver.
    auto replies = subscribe_push_messages(8);

    const auto events = load_and_auto_mount();
    // Comes before the first check of the outcome, because a failed ASSERT leaves the test at once
    // and would leave the drive mounted.
    unmount_all_drives();
    ASSERT_EQ(events.size(), 3u);

    std::vector<MountReply> pushed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto reply = run(replies.receive());
        ASSERT_TRUE(reply);
        // std::get throws when another kind of message arrives, which fails the test as well.
        pushed.push_back(std::get<MountReply>(*reply));
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].mount_point);
        EXPECT_EQ(pushed[i].mount_point, events[i].mount_point);
        EXPECT_FALSE(pushed[i].unmount);
        // For /mnt/first both sides are false, for the auto-mounted drive both are true. The
        // reason stays empty in either case.
        EXPECT_EQ(pushed[i].success, events[i].mount_point == mounted.string());
        EXPECT_EQ(pushed[i].success, events[i].status == "success");
        EXPECT_EQ(pushed[i].reason, "");
    }
}

}  // namespace
}  // namespace cloudapi::testing
