// Change notifications of a mounted volume reaching the kernel, also when a
// tick could not begin notifying.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "drives/notify.hpp"
#include "drive_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::ChangeEvent;

namespace {

std::size_t queued(drives::DriveContext& drive) {
    std::shared_lock guard(drive.change_queue->lock);
    return drive.change_queue->events.size();
}

// A tick whose begin times out (the volume held, as a rename holds it) keeps
// the changes; the next tick that can begin delivers them, and the kernel
// forgets the deleted name at once instead of when its cache runs out.
TEST_F(LocalMount, ChangesOfATimedOutTickWaitForTheNext) {
    write_file(local_root / "gone.txt", "soon gone");
    struct stat info{};
    ASSERT_EQ(::stat((mnt / "gone.txt").c_str(), &info), 0);
    std::filesystem::remove(local_root / "gone.txt");

    drives::fuse_host::FileSystem* volume = host.file_systems.at(mnt.string()).file_system.get();
    drives::DriveContext& drive = drives::context_of(volume);
    ASSERT_TRUE(drives::fuse_host::nt_success(volume->notify_begin(5000)));
    drives::queue_change(drive, ChangeEvent::deleted("/local/gone.txt", false));
    std::thread([volume] { drives::notify_timer_callback(volume); }).join();
    EXPECT_EQ(queued(drive), 1u);
    volume->notify_end();

    drives::notify_timer_callback(volume);
    EXPECT_EQ(queued(drive), 0u);
    // The volume's own timer may have taken the changes first: holding the
    // volume once waits for its tick to finish delivering them.
    ASSERT_TRUE(drives::fuse_host::nt_success(volume->notify_begin(5000)));
    volume->notify_end();
    EXPECT_NE(::stat((mnt / "gone.txt").c_str(), &info), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A removal of a file whose name holds a backslash reaches the name the
// kernel knows: the tree's path in either form of the name (as written, or
// with the full-width backslash a listing may show) makes the kernel forget
// `back\slash` at once.
TEST_F(LocalMount, ARemovedNameWithABackslashIsForgottenByTheKernel) {
    drives::fuse_host::FileSystem* volume = host.file_systems.at(mnt.string()).file_system.get();
    drives::DriveContext& drive = drives::context_of(volume);
    struct Row {
        const char* disk_name;
        const char* tree_path;
    };
    for (const Row& row : {Row{"back\\slash", "/local/back\\slash"}, Row{"full\\width", "/local/full\uFF3Cwidth"}}) {
        SCOPED_TRACE(row.tree_path);
        write_file(local_root / row.disk_name, "soon gone");
        struct stat info{};
        ASSERT_EQ(::stat((mnt / row.disk_name).c_str(), &info), 0);
        std::filesystem::remove(local_root / row.disk_name);

        drives::queue_change(drive, ChangeEvent::deleted(row.tree_path, false));
        drives::notify_timer_callback(volume);
        // Holding the volume once waits for a tick of its own timer that
        // took the change first.
        ASSERT_TRUE(drives::fuse_host::nt_success(volume->notify_begin(5000)));
        volume->notify_end();
        EXPECT_NE(::stat((mnt / row.disk_name).c_str(), &info), 0);
        EXPECT_EQ(errno, ENOENT);
    }
}

}  // namespace
}  // namespace cloudapi::testing
