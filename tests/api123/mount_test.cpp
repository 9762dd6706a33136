// A 123pan account of the fake platform mounted as a folder and used with
// ordinary tools: listing, copying out byte for byte through the listing's
// download links, copying in (the upload queue sends the file, and resumes
// its session after refused slices), making folders, renaming, moving and
// removing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api123_test_support.hpp"
#include "support/account_mount.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::testing {
namespace {

namespace fs = std::filesystem;

class Cloud123Mount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        docs_ = pan_.add_folder(0, "docs");
        pan_.add_file(docs_, "cloud file.bin", cloud_);
        pan_.add_file(0, "note.txt", "hello over 123pan\n");
        account_.emplace(pan_);
        ASSERT_TRUE(mount_.start("pan", account_->shared(), true));
    }

    void TearDown() override {
        mount_.stop();
        account_.reset();
    }

    // Waits (up to a minute) for the queued upload of `name` to arrive.
    std::optional<Fake123pan::Node> uploaded(std::uint64_t parent, const std::string& name) {
        for (int i = 0; i < 600; ++i) {
            if (auto node = pan_.find(parent, name)) return node;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    Fake123pan pan_;
    std::uint64_t docs_ = 0;
    const std::string cloud_ = varied_content((3u << 20) + 77, 11);
    std::optional<Registered123> account_;
    AccountMount mount_;
};

TEST_F(Cloud123Mount, ToolsReadWriteAndChangeTheAccountsFiles) {
    const fs::path mnt = mount_.path();
    EXPECT_EQ(shell_with_timeout("ls -1 " + shell_quoted(mnt)).second, "docs\nnote.txt\n");
    EXPECT_EQ(shell_with_timeout("cat " + shell_quoted(mnt / "note.txt")).second, "hello over 123pan\n");
    const fs::path out = mount_.path().parent_path() / "123-copied-out.bin";
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(mnt / "docs" / "cloud file.bin") + " " + shell_quoted(out)).first, 0);
    EXPECT_TRUE(read_file(out) == cloud_);
    // The listing's link served the read: no link was asked for.
    EXPECT_TRUE(pan_.server().requests("GET", "/api/v1/file/download_info").empty());

    // A new file copied in reads back whole through the mount while its
    // upload waits in the queue. Its second slice is refused three times:
    // the failed run keeps the session, and the queue's retry sends the
    // slices 123pan does not hold yet.
    pan_.set_slice_size(64 * 1024);
    pan_.script_puts({200, 403, 403, 403});
    const fs::path in = mount_.path().parent_path() / "123-copied-in.bin";
    write_file(in, cloud_.substr(0, 200001));
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(in) + " " + shell_quoted(mnt / "docs" / "new.bin")).first, 0);
    EXPECT_TRUE(read_file(mnt / "docs" / "new.bin") == read_file(in));
    const auto landed = uploaded(docs_, "new.bin");
    ASSERT_TRUE(landed);
    EXPECT_TRUE(landed->content == read_file(in));
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 2, 2, 2, 3, 4}));
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/create").size(), 1u);

    ASSERT_EQ(shell_with_timeout("mkdir " + shell_quoted(mnt / "made")).first, 0);
    const auto made = pan_.find(0, "made");
    ASSERT_TRUE(made);
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(mnt / "note.txt") + " " + shell_quoted(mnt / "made" / "note.txt")).first, 0);
    EXPECT_TRUE(pan_.find(made->id, "note.txt"));
    EXPECT_FALSE(pan_.find(0, "note.txt"));
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(mnt / "made" / "note.txt") + " " + shell_quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(pan_.find(made->id, "renamed.txt"));
    ASSERT_EQ(shell_with_timeout("rm " + shell_quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_FALSE(pan_.find(made->id, "renamed.txt"));
    ASSERT_EQ(shell_with_timeout("rmdir " + shell_quoted(mnt / "made")).first, 0);
    EXPECT_FALSE(pan_.find(0, "made"));
}

}  // namespace
}  // namespace cloudapi::testing
