// A WebDAV upload's tail: the object is on the server under the name the
// upload gave it, and the completion has not run yet. A rename or move of
// the file then moves nothing on the server (to the tree its content still
// waits), so the completion must take the object from where the upload put
// it to where the file is now; and an upload that cannot be put under the
// file's name keeps its local copy, the only one under that name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/runtime.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"
#include "vfs/entry/move.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/replaced_object.hpp"
#include "vfs/entry/upload_completed.hpp"
#include "vfs/local_tmp_file.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::kit::block_on;
using cloudapi::kit::VoidResult;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::UploadEnd;
using cloudapi::vfs::entry::move_at_storage;
using cloudapi::vfs::entry::on_upload_completed;
using cloudapi::vfs::entry::rename_api;
using cloudapi::vfs::entry::stored_object_of;
using cloudapi::vfs::entry::take_over_replaced_object;
using cloudapi::vfs::provider::NameTaken;

namespace {

namespace fs = std::filesystem;

class UploadTail : public ::testing::TestWithParam<WebDavTestServer::Kind> {
protected:
    WebDavTestServer server_{GetParam()};
    RegisteredWebDav account_{server_.url() + "/", server_.user(), server_.password()};
    storages::webdav::WebDavAPI& api_ = account_.api();
    EntryPtr root_ = account_.folder("/", "");

    std::vector<std::string> names_in(const std::string& folder) {
        std::vector<std::string> names;
        // Apache keeps its properties in a ".DAV" folder beside the files.
        for (const auto& item : fs::directory_iterator(server_.share() / folder)) {
            const std::string name = item.path().filename().string();
            if (!name.starts_with(".")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    EntryPtr folder(const std::string& name) {
        auto made = block_on(api_.create_folder(*root_, name));
        EXPECT_TRUE(made) << made.error().display();
        if (!made) return nullptr;
        (*made)->set_parent(*root_);
        return *made;
    }

    // What the upload job does up to its completion: the file's content
    // PUT under the name it has now.
    EntryPtr landed(const EntryPtr& parent, const std::string& name, const std::string& content) {
        auto file = account_.written_file(parent, name, content);
        auto task = upload_task(file, TaskStatus::Transfer);
        auto put = block_on(api_.upload(file, 0, true, *task));
        EXPECT_TRUE(put) << put.error().display();
        return file;
    }
};

TEST_P(UploadTail, AFileRenamedOrMovedAfterItsUploadLandedIsPutWhereItIsNow) {
    struct Case {
        std::string folder;
        // The change of the tree in the upload's tail; the file's place after it.
        std::function<VoidResult(const EntryPtr& file, const EntryPtr& folder, const EntryPtr& other)> change;
        std::string now_at;
    };
    const std::vector<Case> cases = {
        {"renamed",
         [](const EntryPtr& file, const EntryPtr&, const EntryPtr&) {
             return block_on(rename_api(*file, "d.txt", false, NameTaken::Replace));
         },
         "renamed/d.txt"},
        {"moved",
         [](const EntryPtr& file, const EntryPtr&, const EntryPtr& other) {
             auto moved = block_on(move_at_storage(*file, *other, "n.txt", NameTaken::MustBeFree));
             if (moved) file->set_parent(*other);
             return moved;
         },
         "other/n.txt"},
        {"renamed twice",
         [](const EntryPtr& file, const EntryPtr&, const EntryPtr&) {
             auto first = block_on(rename_api(*file, "b.txt", false, NameTaken::Replace));
             if (!first) return first;
             return block_on(rename_api(*file, "c.txt", false, NameTaken::Replace));
         },
         "renamed twice/c.txt"},
    };
    const EntryPtr other = folder("other");
    ASSERT_TRUE(other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const EntryPtr in = folder(c.folder);
        ASSERT_TRUE(in);
        const std::string content = "content of " + c.folder;
        const EntryPtr file = landed(in, "n.txt", content);
        const std::string local_copy = file->get_local_entry()->entry()->get_id();
        const VoidResult changed = c.change(file, in, other);
        ASSERT_TRUE(changed) << changed.error().display();

        const VoidResult completed = block_on(on_upload_completed(*file, UploadEnd::Uploaded));
        ASSERT_TRUE(completed) << completed.error().display();
        EXPECT_EQ(read_file(server_.share() / c.now_at), content);
        EXPECT_FALSE(fs::exists(server_.share() / c.folder / "n.txt")) << "the upload stayed under its old name";
        EXPECT_FALSE(file->get_local_entry());
        EXPECT_FALSE(fs::exists(local_copy));
    }
}

// A waiting file renamed over a stored one stands in for its object and
// uploads under a name of its own; renamed once more in the upload's tail,
// the object it uploaded moves with it on the server (the file stands for
// a stored object now), and the completion deletes the old version and
// leaves the new one where it is: one file, the new content, no upload
// name left.
TEST_P(UploadTail, AFileThatTookOverAStoredOneRenamedInTheTailEndsWhole) {
    const EntryPtr in = folder("over");
    ASSERT_TRUE(in);
    server_.write_file("over/f3.bin", "old version");
    auto listed = block_on(api_.get_subfiles(*in));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    const EntryPtr replaced = listed->front();
    replaced->set_parent(*in);

    const EntryPtr file = account_.written_file(in, "n.bin", "new version");
    file->set_name("f3.bin");
    const auto stored = stored_object_of(*replaced);
    ASSERT_TRUE(stored) << "the replaced file holds an object at the server";
    block_on(take_over_replaced_object(*file, *stored));
    ASSERT_NE(file->get_stored_name(), "f3.bin");
    auto task = upload_task(file, TaskStatus::Transfer);
    auto put = block_on(api_.upload(file, 0, true, *task));
    ASSERT_TRUE(put) << put.error().display();
    ASSERT_TRUE(block_on(rename_api(*file, "f5.bin", false, NameTaken::Replace)));

    const VoidResult completed = block_on(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(completed) << completed.error().display();
    EXPECT_EQ(names_in("over"), std::vector<std::string>{"f5.bin"});
    EXPECT_EQ(read_file(server_.share() / "over/f5.bin"), "new version");
    EXPECT_FALSE(file->get_local_entry());
}

// A waiting file renamed while its upload was still sending: the upload
// lands under the old name. Where the server holds something under the new
// name (nothing the tree lists), the upload is not put there: the
// completion says so, and the local copy stays with the entry; the next
// upload writes over the object the first one left, and once the name is
// free it is put in place.
TEST_P(UploadTail, AnUploadThatCannotTakeItsNameKeepsItsLocalCopy) {
    const EntryPtr in = folder("taken");
    ASSERT_TRUE(in);
    server_.write_file("taken/d.txt", "not the tree's");
    const auto file = account_.written_file(in, "n.txt", "the only copy");
    const auto local = file->get_local_entry();
    ASSERT_TRUE(block_on(rename_api(*file, "d.txt", false, NameTaken::Replace)));
    // What the queue keeps for an upload under way when its file is renamed.
    file->set_optional_text(cloudapi::vfs::entry::TextCell::StoredName, "/taken/n.txt");
    auto task = upload_task(file, TaskStatus::Transfer);
    ASSERT_TRUE(block_on(api_.upload(file, 0, true, *task)));

    const VoidResult completed = block_on(on_upload_completed(*file, UploadEnd::Uploaded));
    EXPECT_FALSE(completed);
    EXPECT_EQ(file->get_local_entry(), local) << "the local copy went with the upload unplaced";
    EXPECT_EQ(read_file(local->entry()->get_id()), "the only copy");
    EXPECT_EQ(read_file(server_.share() / "taken/d.txt"), "not the tree's");

    // Through the server: rclone keeps a cache of its folders.
    ASSERT_TRUE(block_on(api_.delete_by_id("/taken/d.txt", true)));
    ASSERT_TRUE(block_on(api_.upload(file, 0, true, *task)));
    const VoidResult again = block_on(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(names_in("taken"), std::vector<std::string>{"d.txt"});
    EXPECT_EQ(read_file(server_.share() / "taken/d.txt"), "the only copy");
    EXPECT_FALSE(file->get_local_entry());
}

// An upload stopped after it stored its object (a newer version of the
// file took its place in the queue) leaves the object where the file is;
// a rename of the file then takes it along, and the newer upload writes
// over it there: one file under the new name, nothing under the old one.
TEST_P(UploadTail, AnObjectLeftByAStoppedUploadFollowsARenameOfItsFile) {
    const EntryPtr in = folder("stopped");
    ASSERT_TRUE(in);
    const EntryPtr file = landed(in, "n.txt", "first version");
    ASSERT_TRUE(block_on(rename_api(*file, "d.txt", false, NameTaken::Replace)));
    EXPECT_EQ(names_in("stopped"), std::vector<std::string>{"d.txt"});

    auto task = upload_task(file, TaskStatus::Transfer);
    ASSERT_TRUE(block_on(api_.upload(file, 0, true, *task)));
    const VoidResult completed = block_on(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(completed) << completed.error().display();
    EXPECT_EQ(names_in("stopped"), std::vector<std::string>{"d.txt"});
    EXPECT_EQ(read_file(server_.share() / "stopped/d.txt"), "first version");
}

INSTANTIATE_TEST_SUITE_P(Servers, UploadTail,
                         ::testing::Values(WebDavTestServer::Kind::Apache, WebDavTestServer::Kind::Rclone),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
