// A rename onto a taken name when the storage refuses it: in every branch
// (same folder, other folder, other account) the target keeps its name and
// content; it goes only once the rename has succeeded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfs/fs/rename.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::jobs::SystemTaskStatus;
using cloudapi::jobs::WalkthroughFolder;
using cloudapi::jobs::on_upload_complete;
using cloudapi::jobs::system_tasks;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::transfers::queue::TaskEnd;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::rename_by_path;

namespace {

class RenameReplace : public VfsTest {
protected:
    void TearDown() override {
        transfer_queue().remove_tasks(transfer_queue().snapshot());
        system_tasks().clear();
        VfsTest::TearDown();
    }

    std::string content_at(const std::string& path) {
        const EntryPtr entry = find(path);
        if (!entry) return {};
        return fake->item(entry->get_id())->content;
    }

    // Waits (at most 5 s) until the task's walk has queued its copies.
    static bool walked(const WalkthroughFolder& task) {
        for (int i = 0; i < 500 && task.status() != SystemTaskStatus::Scanned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return task.status() == SystemTaskStatus::Scanned;
    }

    const ProcessInfo api = new_process_info("GRPC Client");
};

TEST_F(RenameReplace, ARefusedRenameLeavesTheTargetInEveryBranchWithinTheAccount) {
    struct Case {
        std::string name;
        std::string from;  // in folder s, holding x and y
        std::string to;    // in s or in folder t, holding y and z
        std::string refused;  // the storage operation that fails
        std::string target_content;
    };
    const std::vector<Case> cases = {
        {"same folder", "s/x", "s/y", "rename_entry", "source y"},
        {"other folder, same name", "s/y", "t/y", "move_entry", "target"},
        {"other folder, new name", "s/x", "t/z", "rename_entry", "target z"},
    };
    const CoreError refusal(ErrorKind::PermissionDenied, "refused");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string top = "/fake/case" + std::to_string(i);
        const std::string folder = fake->add_folder(fake->root_id(), "case" + std::to_string(i));
        const std::string s = fake->add_folder(folder, "s");
        const std::string t = fake->add_folder(folder, "t");
        fake->add_file(s, "x", "source x");
        fake->add_file(s, "y", "source y");
        fake->add_file(t, "y", "target");
        fake->add_file(t, "z", "target z");
        names_in("/fake");  // lists the new folder afresh
        const EntryPtr source = find(top + "/" + c.from);
        ASSERT_TRUE(source) << c.name;
        fake->fail_on(c.refused, source->get_id(), refusal);
        const std::size_t deletes_before = fake_calls("delete");

        auto renamed = run(rename_by_path(*fs, api, top + "/" + c.from, top + "/" + c.to, true));
        ASSERT_FALSE(renamed) << c.name;
        EXPECT_EQ(renamed.error().message(), "refused") << c.name;
        EXPECT_EQ(content_at(top + "/" + c.to), c.target_content) << c.name;
        EXPECT_EQ(content_at(top + "/" + c.from), c.from == "s/x" ? "source x" : "source y")
            << c.name;
        EXPECT_EQ(names_in(top + "/s"), (std::vector<std::string>{"x", "y"})) << c.name;
        EXPECT_EQ(names_in(top + "/t"), (std::vector<std::string>{"y", "z"})) << c.name;
        EXPECT_EQ(fake_calls("delete"), deletes_before) << c.name;
    }
}

// A move onto a taken name in another account: a refusal of the source's
// rename leaves the target; an accepted move keeps the target (set aside)
// until the background copy has finished, and only then deletes it.
TEST_F(RenameReplace, AMoveToAnotherAccountReplacesTheTargetOnlyAfterTheCopy) {
    fake->add_file(fake->root_id(), "over.txt", "new");
    const EntryPtr source = find("/fake/over.txt");
    ASSERT_TRUE(source);
    write_file(local_root / "taken.txt", "old");
    write_file(local_root / "over.txt", "old");

    fake->fail_on("rename_entry", source->get_id(), CoreError(ErrorKind::PermissionDenied, "refused"));
    auto refused = run(rename_by_path(*fs, api, "/fake/over.txt", "/local/taken.txt", true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(local_root / "taken.txt"), "old");
    EXPECT_EQ(names_in("/local"), (std::vector<std::string>{"over.txt", "taken.txt"}));

    auto moved = run(rename_by_path(*fs, api, "/fake/over.txt", "/local/over.txt", true));
    ASSERT_TRUE(moved) << moved.error().display();
    const auto task = system_tasks().get("/fake/over.txt:/local");
    ASSERT_TRUE(task);
    ASSERT_TRUE((*task)->replaced);
    const std::string aside = (*task)->replaced->aside_path;
    EXPECT_EQ((*task)->replaced->name, "over.txt");
    EXPECT_EQ(read_file(local_root / VPath(aside).file_name()), "old");

    ASSERT_TRUE(walked(**task));
    run(on_upload_complete("/fake/over.txt:/local", "/local/over.txt", 3, TaskEnd::Finished));
    EXPECT_EQ((*task)->status(), SystemTaskStatus::Finished);
    EXPECT_FALSE(std::filesystem::exists(local_root / VPath(aside).file_name()));
    EXPECT_FALSE(run(find_by_path_default(*fs, "/fake/over.txt")));
}

}  // namespace
}  // namespace cloudapi::testing
