// An open by path whose look-up found a file that a rename over it then
// replaced, before the open had its turn at the file: it opens the file that
// holds the name now, through every front door that opens by path, and never
// the one that left the tree (whose content the rename may have let go of,
// so that its reads would find nothing).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/async_mutex.hpp"
#include "vfs/entry/state.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::close_file_handle;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::open_file_by_path;
using cloudapi::vfs::fs::open_path_blocking;
using cloudapi::vfs::fs::rename_by_path;

namespace {

using OpenedByPath = Result<std::pair<std::uint64_t, EntryPtr>>;

// FILE_READ_DATA: the drive's open of a file for reading.
constexpr std::uint32_t kDriveReadAccess = 0x1;

class OpenDuringReplace : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        // A WebDAV server's MOVE with Overwrite: T.
        FakeProvider::Options options;
        options.replaces_in_one_step = true;
        options.api_user = "replacing-user";
        replacing = mount_fake("replacing", options);
    }

    const ProcessInfo api = new_process_info("GRPC Client");
    std::shared_ptr<FakeProvider> replacing;
};

TEST_F(OpenDuringReplace, AnOpenThatWaitedForARenameOverItsFileOpensTheNewFile) {
    struct Case {
        std::string door;
        std::function<OpenedByPath(const std::string& folder)> open;
    };
    const std::vector<Case> cases = {
        {"drive", [&](const std::string& folder) {
             return open_path_blocking(*fs, folder, "\\target", static_cast<std::uint32_t>(::getpid()), kDriveReadAccess);
         }},
        {"dav share", [&](const std::string& folder) {
             return run(open_file_by_path(*fs, api, folder + "/target", 0));
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "case" + std::to_string(i);
        const std::string stored_folder = replacing->add_folder(replacing->root_id(), name);
        replacing->add_file(stored_folder, "target", "old version");
        const std::string new_id = replacing->add_file(stored_folder, "target.tmp", "new version");
        const std::string folder = "/replacing/" + name;
        names_in("/replacing");  // lists the new folder afresh
        names_in(folder);
        const EntryPtr old = find(folder + "/target");
        ASSERT_TRUE(old) << c.door;

        // The old file is busy: the rename waits for it first, the open
        // (which has looked it up already) after the rename.
        auto busy = run(old->operation_lock().lock());
        std::optional<Result<std::string>> renamed;
        std::thread renamer([&] {
            renamed = run(rename_by_path(*fs, api, folder + "/target.tmp", folder + "/target", true));
        });
        const bool rename_waits = waiting(old->operation_lock(), 1);
        std::optional<OpenedByPath> opened;
        std::thread opener([&] { opened = c.open(folder); });
        const bool open_waits = waiting(old->operation_lock(), 2);
        busy.unlock();
        renamer.join();
        opener.join();
        ASSERT_TRUE(rename_waits && open_waits) << c.door;

        ASSERT_TRUE(renamed && *renamed) << c.door << ": " << (renamed ? renamed->error().display() : "");
        ASSERT_TRUE(opened && *opened) << c.door << ": " << (opened ? opened->error().display() : "");
        const EntryPtr& entry = (*opened)->second;
        EXPECT_EQ(entry->get_path(), folder + "/target") << c.door;
        EXPECT_FALSE(entry->get_shared_flag(FlagCell::Unlinked)) << c.door;
        EXPECT_EQ(entry->get_id(), new_id) << c.door;
        const auto stored = replacing->item(entry->get_id());
        EXPECT_EQ(stored ? stored->content : "(no such item)", "new version") << c.door;
        EXPECT_TRUE(run(close_file_handle(*fs, (*opened)->first, 0, false))) << c.door;
    }
}

}  // namespace
}  // namespace cloudapi::testing
