// A rename over a stored file that a reader still has open, on a storage
// read over HTTP that replaces in one step (a WebDAV server's MOVE with
// Overwrite: T): the replaced content is copied for the reader before the
// step. A reader that closes while the rename runs, before its handle is
// marked as the left file's, leaves a copy nobody reads: it goes with the
// rename, and the temporary folder keeps nothing of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_http_server.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::close_file_handle;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::open_file_by_path;
using cloudapi::vfs::fs::rename_by_path;

namespace {

class ReaderOfReplacedFile : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        server.on("GET", "/content/*", FakeResponse::file("the replaced content"));
        FakeProvider::Options options;
        options.replaces_in_one_step = true;
        options.api_user = "read-over-http";
        options.download_url_prefix = server.url("/content/");
        served = mount_fake("served", options);
    }

    const ProcessInfo api = new_process_info("GRPC Client");
    FakeHttpServer server;
    std::shared_ptr<FakeProvider> served;
};

TEST_F(ReaderOfReplacedFile, ACopyKeptForAReaderThatClosedDuringTheRenameGoesWithIt) {
    served->add_file(served->root_id(), "target", "the replaced content");
    served->add_file(served->root_id(), "source", "the new content");
    names_in("/served");
    auto opened = run(open_file_by_path(*fs, api, "/served/target", 0));
    ASSERT_TRUE(opened) << opened.error().display();
    const auto [fh, reader] = *opened;

    // The storage step comes after the copy: the reader closes right then.
    std::string copy;
    served->before_next("rename_entry", [&, fh = fh, reader = reader]() -> Task<void> {
        if (const auto local = reader->get_local_entry()) copy = local->entry()->get_id();
        (void)co_await close_file_handle(*fs, fh, 0, false);
    });
    auto renamed = run(rename_by_path(*fs, api, "/served/source", "/served/target", true));
    ASSERT_TRUE(renamed) << renamed.error().display();

    ASSERT_FALSE(copy.empty()) << "no copy was made for the reader";
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the copy stays in the temporary folder";
    EXPECT_FALSE(reader->get_local_entry());
    EXPECT_EQ(names_in("/served"), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace cloudapi::testing
