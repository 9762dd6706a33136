// The file-system backend of the share, in process over the virtual file
// system with a storage double that copies by itself: copies, the
// read-only switch, seeks of opened files and their release.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs_listing.hpp"
#include "support/fake_provider.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/opened_dav_file.hpp"
#include "web/dav_share/webdav_fs.hpp"

namespace cloudapi::web::dav_share {

using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::vfs::VirtualFileSystem;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using net::webdav::DavError;
using net::webdav::OpenOptions;
using net::webdav::SeekFrom;

template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

// Mounts a new fake storage at /fake for each test, with a file of 100 bytes at /fake/a/f.txt and
// an empty folder /fake/b.
class DavBackend : public ::testing::Test {
protected:
    void SetUp() override {
        fs = get_file_system();
        fake = std::make_shared<testing::FakeProvider>();
        cloud_api_registry().insert(fake, "/fake");
        ASSERT_TRUE(run(create_dir_with_api(*fs, "/fake", fake)));
        const std::string a = fake->add_folder(fake->root_id(), "a");
        fake->add_folder(fake->root_id(), "b");
        file_id = fake->add_file(a, "f.txt", std::string(100, 'x'));
    }
    void TearDown() override {
        run(remove_api_entry(*fs, "/", "fake"));
        // The next test mounts another fake under the same path, so entries remembered below /fake
        // must go, or they would refer to this one.
        fs->entries_by_path.remove_below(VPath("/fake"));
        cloud_api_registry().remove(fake->api_name(), fake->api_user());
    }

    // Tells a copy made by the storage itself from one refused or done some other way, by looking
    // through the calls the fake recorded.
    bool copy_called() const {
        for (const auto& call : fake->calls()) {
            if (call.starts_with("copy_entry")) return true;
        }
        return false;
    }

    std::shared_ptr<VirtualFileSystem> fs;
    std::shared_ptr<testing::FakeProvider> fake;
    std::string file_id;
};

TEST_F(DavBackend, SameAccountCopyIsDoneByTheStorageAndRenamed) {
    WebDavFs dav(fs, "/", false);
    ASSERT_TRUE(run(dav.copy("/fake/a/f.txt", "/fake/b/renamed.txt", true)));
    EXPECT_TRUE(copy_called());
    EXPECT_TRUE(run(dav.metadata("/fake/b/renamed.txt")));
    // The copy must not stay behind under the source's name, which a storage copy without the
    // rename would leave in the folder.
    EXPECT_EQ(run(dav.metadata("/fake/b/f.txt")).error(), DavError::NotFound);
    EXPECT_EQ(run(dav.check_copy("/fake/a/f.txt", "/fake/a/g.txt")).error(), DavError::Forbidden)
        << "within one folder only the name would change";
}

TEST_F(DavBackend, CopyOfAFileBeingWrittenIsRefused) {
    WebDavFs dav(fs, "/", false);
    // The file stays open until the test ends and is never flushed, so the written bytes are still
    // pending when the copy is asked for.
    auto file = run(dav.open("/fake/a/f.txt", OpenOptions{.write = true}));
    ASSERT_TRUE(file);
    ASSERT_TRUE(run((*file)->write("changed")));
    // The storage holds the old content: copying it would report success
    // for bytes the client never meant.
    EXPECT_EQ(run(dav.copy("/fake/a/f.txt", "/fake/b/f.txt", true)).error(), DavError::GeneralFailure);
    // The refusal has to come before the storage is asked, as a copy it had already begun would
    // hold the old content.
    EXPECT_FALSE(copy_called());
}

TEST_F(DavBackend, ReadOnlyRefusesBeforeTakingAHandle) {
    WebDavFs dav(fs, "/", true);
    // The handles open now; an earlier test's handle may still be closing,
    // so the table may shrink meanwhile, but no handle may be added.
    const auto open_handles = [&] {
        std::set<std::uint64_t> held;
        fs->fh_table.for_each([&](std::uint64_t fh, const auto&) { held.insert(fh); });
        return held;
    };
    const auto before = open_handles();
    // Each option is set alone, since any one of them is enough to make an open count as writing.
    for (const OpenOptions& options : {OpenOptions{.write = true}, OpenOptions{.truncate = true},
                                       OpenOptions{.create = true}, OpenOptions{.append = true}}) {
        EXPECT_EQ(run(dav.open("/fake/a/f.txt", options)).error(), DavError::Forbidden);
    }
    for (const std::uint64_t fh : open_handles()) EXPECT_TRUE(before.contains(fh)) << "handle " << fh << " was taken";
    EXPECT_EQ(run(dav.create_dir("/fake/c")).error(), DavError::Forbidden);
    EXPECT_EQ(run(dav.remove_file("/fake/a/f.txt")).error(), DavError::Forbidden);
    EXPECT_EQ(run(dav.rename("/fake/a/f.txt", "/fake/b/f.txt", true)).error(), DavError::Forbidden);
    EXPECT_EQ(run(dav.copy("/fake/a/f.txt", "/fake/b/f.txt", true)).error(), DavError::Forbidden);
    // Reading still works, and the file is still there after the refused removal and rename.
    EXPECT_TRUE(run(dav.metadata("/fake/a/f.txt")));
}

TEST_F(DavBackend, SeeksMoveThePositionAndReleaseClosesTheHandle) {
    WebDavFs dav(fs, "/", false);
    auto opened = run(dav.open("/fake/a/f.txt", OpenOptions{.read = true}));
    ASSERT_TRUE(opened);
    // The concrete type gives access to the handle number and the position. The pointer is only
    // borrowed from opened and must not be used after the reset below, which is why the handle
    // number is copied first.
    auto* file = dynamic_cast<OpenedDavFile*>(opened->get());
    ASSERT_NE(file, nullptr);
    const std::uint64_t fh = file->fh();
    EXPECT_TRUE(fs->fh_table.lookup(fh));
    // The file has 100 bytes, so 10 before the end is 90, and 5 further is 95. From 7, going back
    // 8 would land at -1, which is refused.
    EXPECT_EQ(run(file->seek(SeekFrom::End, -10)).value(), 90u);
    EXPECT_EQ(run(file->seek(SeekFrom::Current, 5)).value(), 95u);
    EXPECT_EQ(run(file->seek(SeekFrom::Start, 7)).value(), 7u);
    EXPECT_FALSE(run(file->seek(SeekFrom::Current, -8)));
    EXPECT_EQ(file->current_position(), 7u) << "a refused seek leaves the position";
    EXPECT_EQ(file->metadata().length, 100u);
    // Destroying the file is what releases its handle; no close is called here.
    opened->reset();
    bool closed = false;
    // The handle may leave the table a little after the reset, so the check is repeated up to 400
    // times at 5 ms, about two seconds, instead of being made once.
    for (int i = 0; i < 400 && !closed; ++i) {
        closed = !fs->fh_table.lookup(fh);
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace cloudapi::web::dav_share
