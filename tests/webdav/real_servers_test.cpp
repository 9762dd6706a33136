// The WebDAV storage against real servers started on 127.0.0.1: apache2
// with mod_dav_fs and `rclone serve webdav`, both with Basic
// authentication. Everything the storage does must show in the served
// folder, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "storages/webdav/restore.hpp"
#include "storages/webdav/webdav_error.hpp"
#include "vfs/entry/read.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"
#include "kit/runtime.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::entry_read;

namespace {

namespace fs = std::filesystem;

class RealServer : public ::testing::TestWithParam<WebDavTestServer::Kind> {
protected:
    // Each member is built from the ones above it, so their order must stay: the account needs the
    // running server's address, and api_ is a reference into the account. They are destroyed in
    // reverse, the server last.
    WebDavTestServer server_{GetParam()};
    RegisteredWebDav account_{server_.url() + "/", server_.user(), server_.password()};
    storages::webdav::WebDavAPI& api_ = account_.api();
    EntryPtr root_ = account_.folder("/", "");

    // Finds an entry by listing the folder anew, so its size and name are the server's. A missing
    // name records a failure and gives null, which callers must check before using the entry.
    EntryPtr child(const EntryPtr& folder, const std::string& name) {
        auto listed = block_on(api_.get_subfiles(*folder));
        EXPECT_TRUE(listed) << listed.error().display();
        if (!listed) return nullptr;
        for (auto& e : *listed) {
            if (e->get_name() == name) {
                // The listed entry is tied to its folder here by hand, as the tests also do for a
                // folder they have just created.
                e->set_parent(*folder);
                return e;
            }
        }
        ADD_FAILURE() << name << " not listed";
        return nullptr;
    }

    // A set makes the comparison independent of the order in which a server lists. The added "/"
    // lets one string tell a folder from a file of the same name.
    std::set<std::string> names(const EntryPtr& folder) {
        std::set<std::string> out;
        auto listed = block_on(api_.get_subfiles(*folder));
        EXPECT_TRUE(listed) << listed.error().display();
        if (listed) {
            for (auto& e : *listed) out.insert(e->get_name() + (e->is_dir() ? "/" : ""));
        }
        return out;
    }

    // Reads the whole file back through a download session.
    std::string read_back(const EntryPtr& file) {
        std::string out;
        const std::uint64_t size = file->get_size();
        while (out.size() < size) {
            // Pieces are at most 3 MiB. A file of 17 MiB and 123 bytes takes five full pieces and
            // a sixth of 2 MiB and 123 bytes, provided each read returns all it was asked for;
            // shorter answers just add rounds.
            const std::uint64_t length = std::min<std::uint64_t>(size - out.size(), 3u << 20);
            auto bytes = block_on(entry_read(*file, 4242, out.size(), length));
            EXPECT_TRUE(bytes) << bytes.error().display();
            // An empty answer before the end would otherwise repeat the same request for ever. The
            // text returned is then too short, and the caller's comparison fails.
            if (!bytes || bytes->empty()) break;
            out.append(bytes->begin(), bytes->end());
        }
        return out;
    }

    // Calls the storage's upload directly and waits for it, so the file is on the server on
    // return. A failed upload is recorded, but the entry is returned all the same.
    EntryPtr uploaded(const EntryPtr& folder, const std::string& name, const std::string& content) {
        auto file = account_.written_file(folder, name, content);
        auto task = upload_task(file, TaskStatus::Transfer);
        auto result = block_on(api_.upload(file, 0, true, *task));
        EXPECT_TRUE(result) << result.error().display();
        return file;
    }
};

TEST_P(RealServer, SignInChecksTheCredentials) {
    auto signed_in = block_on(storages::webdav::login_webdav(server_.url(), server_.user(), server_.password()));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    // The fixture's address ends in a slash and this one does not; both must lead to the same
    // account user.
    EXPECT_EQ((*signed_in)->api_user(), account_.api().api_user());
    // The address and user are unchanged, so the password alone causes the refusal.
    auto refused = block_on(storages::webdav::login_webdav(server_.url(), server_.user(), "wrong"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::WebDavClientError);
}

TEST_P(RealServer, ListsNamesAsTheyAreOnDisk) {
    server_.write_file("a b.txt", "hello");
    server_.make_folder("Sub dir");
    server_.write_file("Sub dir/in.txt", "inside");
    // The name mixes a two-byte UTF-8 letter with characters that have a meaning of their own in
    // URLs or XML, such as %, # and &. Escaping one too few or too many times would change the
    // name or miss the file.
    server_.write_file("\xC3\xBC+%&'()[]#.txt", "odd");
    server_.write_file("\xE6\x96\x87\xE4\xBB\xB6 \xE2\x89\xA0.bin", "cjk");
    EXPECT_EQ(names(root_), (std::set<std::string>{"a b.txt", "Sub dir/", "\xC3\xBC+%&'()[]#.txt",
                                                   "\xE6\x96\x87\xE4\xBB\xB6 \xE2\x89\xA0.bin"}));
    auto sub = child(root_, "Sub dir");
    ASSERT_TRUE(sub);
    // A WebDAV folder listing also reports the folder itself, which must not turn up among its
    // children.
    EXPECT_EQ(names(sub), (std::set<std::string>{"in.txt"}));
    auto odd = child(root_, "\xC3\xBC+%&'()[]#.txt");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->get_size(), 3u);
    EXPECT_EQ(read_back(odd), "odd");
}

TEST_P(RealServer, UploadReadRenameMoveAndDelete) {
    // The plus and percent signs make every later path through this folder depend on correct
    // escaping.
    auto folder = block_on(api_.create_folder(*root_, "New folder +%"));
    ASSERT_TRUE(folder) << folder.error().display();
    (*folder)->set_parent(*root_);
    EXPECT_TRUE(fs::is_directory(server_.share() / "New folder +%"));

    const std::string content = pattern_content((17u << 20) + 123);
    auto file = uploaded(*folder, "data file.bin", content);
    EXPECT_TRUE(read_file(server_.share() / "New folder +%" / "data file.bin") == content);
    // Listed anew so that the size checked next comes from the server and not from the local entry
    // that was uploaded.
    auto listed = child(*folder, "data file.bin");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->get_size(), content.size());
    EXPECT_TRUE(read_back(listed) == content);

    ASSERT_TRUE(block_on(api_.rename_entry(*listed, "renamed.bin", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    // The test gives the entry its new name itself, because the moves below pass on get_name().
    // The same entry serves for the later moves without being listed again, so it must keep
    // pointing at the file.
    listed->set_name("renamed.bin");
    EXPECT_TRUE(fs::exists(server_.share() / "New folder +%" / "renamed.bin"));
    EXPECT_FALSE(fs::exists(server_.share() / "New folder +%" / "data file.bin"));

    // Into the root: nothing is in the way.
    ASSERT_TRUE(block_on(api_.move_entry(*listed, *root_, (*listed).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_TRUE(read_file(server_.share() / "renamed.bin") == content);

    // Back into the folder, where an item of that name now waits: it is
    // not replaced. (The obstacle goes through the server: rclone keeps a
    // cache of its folders.)
    uploaded(*folder, "renamed.bin", "keep me");
    auto refused = block_on(api_.move_entry(*listed, **folder, (*listed).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(refused);
    // The server's 412 (Overwrite: F) is the taken name's refusal.
    EXPECT_EQ(refused.error().kind(), cloudapi::kit::ErrorKind::AlreadyExists);
    // A refused move must leave both sides alone: the obstacle keeps its content, and the source
    // is still in the root.
    EXPECT_EQ(read_file(server_.share() / "New folder +%" / "renamed.bin"), "keep me");
    EXPECT_TRUE(fs::exists(server_.share() / "renamed.bin"));

    // Replacing is the caller's choice, made in the same MOVE.
    auto replaced = block_on(api_.move_entry(*listed, **folder, "renamed.bin",
                                             cloudapi::vfs::provider::NameTaken::Replace));
    ASSERT_TRUE(replaced) << replaced.error().display();
    // The obstacle held "keep me", so finding the large content here proves the replacement, and
    // the next check that it was a move and not a copy.
    EXPECT_TRUE(read_file(server_.share() / "New folder +%" / "renamed.bin") == content);
    EXPECT_FALSE(fs::exists(server_.share() / "renamed.bin"));

    // A folder moves with everything in it.
    auto archive = block_on(api_.create_folder(*root_, "Archive"));
    ASSERT_TRUE(archive);
    ASSERT_TRUE(block_on(api_.move_entry(**folder, **archive, (**folder).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_TRUE(fs::exists(server_.share() / "Archive" / "New folder +%" / "renamed.bin"));

    // The folder still holds another folder with a file in it, so deleting must work on a whole
    // tree.
    ASSERT_TRUE(block_on(api_.delete_entry(**archive, false)));
    EXPECT_FALSE(fs::exists(server_.share() / "Archive"));
    auto gone = block_on(api_.delete_by_id("/Archive", false));
    ASSERT_FALSE(gone);
    // Deleting the same path again has to fail with the server's own 404, which shows that the
    // status code is carried inside the error.
    EXPECT_EQ(storages::webdav::webdav_error_status(gone.error()), 404);
}

TEST_P(RealServer, EmptyFilesAndSpace) {
    auto file = uploaded(root_, "empty.txt", "");
    // The id is the path from the account's root with a single leading slash, although the
    // account's address already ends in one.
    EXPECT_EQ(file->get_id(), "/empty.txt");
    EXPECT_TRUE(fs::exists(server_.share() / "empty.txt"));
    // With no content to send, the upload must still create the file.
    EXPECT_EQ(fs::file_size(server_.share() / "empty.txt"), 0u);
    auto space = block_on(api_.get_space_info(*root_));
    ASSERT_TRUE(space);
    // The numbers depend on the disk under the server, so just their relation is checked, and that
    // the total is not zero.
    EXPECT_EQ(space->total, space->used + space->free);
    EXPECT_GT(space->total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values(WebDavTestServer::Kind::Apache, WebDavTestServer::Kind::Rclone),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
