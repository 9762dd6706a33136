// An upload's completion lists the file in its folder's cached listing. When
// a move or a rename over the file ran while the completion waited for the
// file, the file is listed where it is now, and a file that left the tree is
// listed nowhere: the folder it left keeps no stale child that a later
// create or move there would meet as taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/async_mutex.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::transfers::queue::complete_upload_and_update_cache;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::rename_by_path;

namespace {

class CompletionListing : public VfsTest {
protected:
    // Every child the folder's cached listing holds, hidden names too.
    std::vector<std::string> cached_names(const std::string& folder) {
        std::vector<std::string> names;
        const auto cached = run(fs->dir_cache.get_cached_subfiles(VPath(folder), false, false));
        if (cached) {
            for (const auto& child : cached->children) names.push_back(child->get_name());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    const ProcessInfo api = new_process_info("GRPC Client");
};

TEST_F(CompletionListing, AChangeThatRanWhileTheCompletionWaitedLeavesNoStaleChild) {
    struct Case {
        std::string name;
        // The change, from and to (to replaces a file there).
        std::string from;
        std::string to;
        // What the two folders list afterwards.
        std::vector<std::string> in_first;
        std::vector<std::string> in_second;
    };
    const std::vector<Case> cases = {
        {"moved", "/first/f.txt", "/second/f.txt", {"g.txt"}, {"f.txt"}},
        {"replaced", "/first/g.txt", "/first/f.txt", {"f.txt"}, {}},
    };
    for (const Case& c : cases) {
        const std::string root = "/fake/" + c.name;
        const std::string stored = fake->add_folder(fake->root_id(), c.name);
        const std::string first = fake->add_folder(stored, "first");
        fake->add_folder(stored, "second");
        fake->add_file(first, "f.txt", "uploaded");
        const std::string other_id = fake->add_file(first, "g.txt", "other");
        names_in("/fake");
        names_in(root);
        names_in(root + "/first");
        names_in(root + "/second");
        const EntryPtr file = find(root + "/first/f.txt");
        ASSERT_TRUE(file) << c.name;

        // The change has its turn at the file first, the completion (which
        // has read the file's place already) after it.
        auto busy = run(file->operation_lock().lock());
        std::optional<Result<std::string>> changed;
        std::thread changer([&] { changed = run(rename_by_path(*fs, api, root + c.from, root + c.to, true)); });
        const bool change_waits = waiting(file->operation_lock(), 1);
        std::optional<VoidResult> completed;
        std::thread completer([&] { completed = run(complete_upload_and_update_cache(*fs, file, true)); });
        const bool completion_waits = waiting(file->operation_lock(), 2);
        busy.unlock();
        changer.join();
        completer.join();
        ASSERT_TRUE(change_waits && completion_waits) << c.name;
        ASSERT_TRUE(changed && *changed) << c.name << ": " << (changed ? changed->error().display() : "");
        ASSERT_TRUE(completed && *completed) << c.name;

        EXPECT_EQ(cached_names(root + "/first"), c.in_first) << c.name;
        EXPECT_EQ(cached_names(root + "/second"), c.in_second) << c.name;
        if (c.name == "replaced") {
            const EntryPtr now = find(root + "/first/f.txt");
            ASSERT_TRUE(now);
            EXPECT_EQ(now->get_id(), other_id) << "the replaced file stands in the listing again";
        }
    }
}

}  // namespace
}  // namespace cloudapi::testing
