// An Aliyun Drive account of the fake platform mounted as a folder and used
// with ordinary tools: the root with the extra drives, reading and copying
// out byte for byte through download links, making folders, moving,
// renaming and removing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "aliyun_test_support.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "support/account_mount.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::block_on;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

namespace fs = std::filesystem;

// Fixture that fills the fake platform, signs in with fixed tokens, registers the account and
// mounts it, in that order. A test then drives the mount through shell commands and checks the
// result in the fake's own item tree.
class AliyunMount : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but gtest still calls TearDown, which
        // must therefore cope with a null storage_ and a mount that was not started.
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        docs_ = fake_.add_folder("d1", "root", "docs");
        fake_.add_file("d1", docs_, "cloud file.bin", cloud_);
        fake_.add_file("d1", "root", "note.txt", "hello from the drive\n");
        fake_.add_file("r1", "root", "film.mkv", "frames");
        fake_.accept_access_token("at-0");
        storage_ = storages::aliyundrive_open::AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, fake_.endpoints());
        auto ready = block_on(storage_->init());
        ASSERT_TRUE(ready) << ready.error().display();
        cloud_api_registry().insert(storage_, "/aliyun");
        ASSERT_TRUE(mount_.start("aliyun", storage_, false));
    }

    // Undoes SetUp in reverse: the mount is stopped before the account behind it leaves the
    // registry.
    void TearDown() override {
        mount_.stop();
        if (storage_) cloud_api_registry().remove(storage_->api_name(), storage_->api_user());
    }

    // Returns a copy of the item, so the caller can keep its file_id while later commands change
    // the tree.
    std::optional<FakeAliyunDrive::Item> named(const std::string& drive, const std::string& parent,
                                               const std::string& name) {
        for (const auto& item : fake_.children(drive, parent)) {
            if (item.name == name) return item;
        }
        return std::nullopt;
    }

    // 3 * 1048576 + 77 = 3145805 bytes, so the size is no multiple of a block and the last read
    // comes up short.
    const std::string cloud_ = pattern_content((3u << 20) + 77);
    // Members are destroyed from the bottom up: the mount goes before the storage, and the storage
    // before the fake it talks to.
    FakeAliyunDrive fake_;
    std::string docs_;
    std::shared_ptr<storages::aliyundrive_open::AliyunDriveOpenAPI> storage_;
    AccountMount mount_;
};

TEST_F(AliyunMount, ToolsReadAndChangeTheAccount) {
    const fs::path mnt = mount_.path();
    // ls sorts the names itself, so this order says nothing about the order in which the storage
    // lists them.
    EXPECT_EQ(shell_with_timeout("ls -1 " + shell_quoted(mnt)).second, "docs\nnote.txt\n备份盘\n资源库\n");
    EXPECT_EQ(shell_with_timeout("ls -1 " + shell_quoted(mnt / "资源库")).second, "film.mkv\n");
    EXPECT_EQ(shell_with_timeout("cat " + shell_quoted(mnt / "note.txt")).second, "hello from the drive\n");
    const fs::path out = mount_.path().parent_path() / "aliyun-copied-out.bin";
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(mnt / "docs" / "cloud file.bin") + " " + shell_quoted(out)).first, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of content.
    EXPECT_TRUE(read_file(out) == cloud_);
    EXPECT_FALSE(fake_.server().requests("POST", "/adrive/v1.0/openFile/getDownloadUrl").empty());

    ASSERT_EQ(shell_with_timeout("mkdir " + shell_quoted(mnt / "made")).first, 0);
    const auto made = named("d1", "root", "made");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is_dir);
    // The name stays the same here, so this is a pure move; the next mv stays in one folder and is
    // a pure rename.
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(mnt / "note.txt") + " " + shell_quoted(mnt / "made" / "note.txt")).first, 0);
    EXPECT_TRUE(named("d1", made->file_id, "note.txt"));
    EXPECT_FALSE(named("d1", "root", "note.txt"));
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(mnt / "made" / "note.txt") + " " + shell_quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(named("d1", made->file_id, "renamed.txt"));
    ASSERT_EQ(shell_with_timeout("rm " + shell_quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(fake_.children("d1", made->file_id).empty());
    ASSERT_EQ(shell_with_timeout("rmdir " + shell_quoted(mnt / "made")).first, 0);
    EXPECT_FALSE(named("d1", "root", "made"));
}

}  // namespace
}  // namespace cloudapi::testing
