// An Aliyun Drive account of the fake platform mounted as a folder and used
// with ordinary tools: the root with the extra drives, reading and copying
// out byte for byte through download links, making folders, moving,
// renaming and removing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "aliyun_test_support.hpp"
#include "cloud_api_registry.hpp"
#include "drive/mount.hpp"
#include "fs/create.hpp"
#include "fs/delete.hpp"
#include "fs_listing.hpp"
#include "support/text_files.hpp"
#include "util/vpath.hpp"
#include "virtual_file_system.hpp"

namespace cloudapi::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A command's exit status and standard output.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    // A hung mount fails the test instead of hanging it.
    std::FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class AliyunMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        docs_ = fake_.add_folder("d1", "root", "docs");
        fake_.add_file("d1", docs_, "cloud file.bin", cloud_);
        fake_.add_file("d1", "root", "note.txt", "hello from the drive\n");
        fake_.add_file("r1", "root", "film.mkv", "frames");
        fake_.accept_access_token("at-0");
        storage_ = api::AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, fake_.endpoints());
        auto ready = block_on(storage_->init());
        ASSERT_TRUE(ready) << ready.error().display();
        cloud_api_registry().insert(storage_, "/aliyun");
        file_system_ = get_file_system();
        auto added = block_on(create_dir_with_api(*file_system_, "/aliyun", storage_));
        ASSERT_TRUE(added) << added.error().display();
        mount_point_ = fs::path(std::getenv("TAVRIN_HOME")) / "mnt-aliyun";
        fs::create_directories(mount_point_);
        MountOptions options;
        options.name = "aliyun";
        options.source_path = "/aliyun";
        options.mount_point = mount_point_.string();
        options.local_mount = true;
        auto mounted = drive::mount_winfsp(host_, options);
        ASSERT_TRUE(mounted) << mounted.error().display();
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) drive::unmount_winfsp(host_, mount_point_.string());
        if (file_system_) {
            block_on(remove_api_entry(*file_system_, "/", "aliyun"));
            file_system_->entries_by_path.remove_below(VPath("/aliyun"));
        }
        if (storage_) cloud_api_registry().remove(storage_->api_name(), storage_->api_user());
    }

    std::optional<FakeAliyunDrive::Item> named(const std::string& drive, const std::string& parent,
                                               const std::string& name) {
        for (const auto& item : fake_.children(drive, parent)) {
            if (item.name == name) return item;
        }
        return std::nullopt;
    }

    const std::string cloud_ = pattern_content((3u << 20) + 77);
    FakeAliyunDrive fake_;
    std::string docs_;
    std::shared_ptr<api::AliyunDriveOpenAPI> storage_;
    std::shared_ptr<VirtualFileSystem> file_system_;
    drive::DriveHost host_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(AliyunMount, ToolsReadAndChangeTheAccount) {
    const fs::path mnt = mount_point_;
    EXPECT_EQ(shell("ls -1 " + quoted(mnt)).second, "docs\nnote.txt\n备份盘\n资源库\n");
    EXPECT_EQ(shell("ls -1 " + quoted(mnt / "资源库")).second, "film.mkv\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "note.txt")).second, "hello from the drive\n");
    const fs::path out = mount_point_.parent_path() / "aliyun-copied-out.bin";
    ASSERT_EQ(shell("cp " + quoted(mnt / "docs" / "cloud file.bin") + " " + quoted(out)).first, 0);
    EXPECT_TRUE(read_file(out) == cloud_);
    EXPECT_FALSE(fake_.server().requests("POST", "/adrive/v1.0/openFile/getDownloadUrl").empty());

    ASSERT_EQ(shell("mkdir " + quoted(mnt / "made")).first, 0);
    const auto made = named("d1", "root", "made");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is_dir);
    ASSERT_EQ(shell("mv " + quoted(mnt / "note.txt") + " " + quoted(mnt / "made" / "note.txt")).first, 0);
    EXPECT_TRUE(named("d1", made->file_id, "note.txt"));
    EXPECT_FALSE(named("d1", "root", "note.txt"));
    ASSERT_EQ(shell("mv " + quoted(mnt / "made" / "note.txt") + " " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(named("d1", made->file_id, "renamed.txt"));
    ASSERT_EQ(shell("rm " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(fake_.children("d1", made->file_id).empty());
    ASSERT_EQ(shell("rmdir " + quoted(mnt / "made")).first, 0);
    EXPECT_FALSE(named("d1", "root", "made"));
}

}  // namespace
}  // namespace cloudapi::testing
