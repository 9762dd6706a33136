// A 123pan account of the fake platform mounted as a folder and used with
// ordinary tools: listing, copying out byte for byte through the listing's
// download links, copying in (the upload queue sends the file, and resumes
// its session after refused slices), making folders, renaming, moving and
// removing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api123_test_support.hpp"
#include "drive/mount.hpp"
#include "fs/create.hpp"
#include "fs/delete.hpp"
#include "fs/upload_handoff.hpp"
#include "fs_listing.hpp"
#include "support/text_files.hpp"
#include "transfer/scheduler.hpp"
#include "transfer_queue.hpp"
#include "util/task_handle.hpp"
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

class Cloud123Mount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        docs_ = pan_.add_folder(0, "docs");
        pan_.add_file(docs_, "cloud file.bin", cloud_);
        pan_.add_file(0, "note.txt", "hello over 123pan\n");
        account_.emplace(pan_);
        file_system_ = get_file_system();
        auto added = block_on(create_dir_with_api(*file_system_, "/pan", account_->shared()));
        ASSERT_TRUE(added) << added.error().display();
        mount_point_ = fs::path(std::getenv("TAVRIN_HOME")) / "mnt-123";
        fs::create_directories(mount_point_);
        MountOptions options;
        options.name = "pan";
        options.source_path = "/pan";
        options.mount_point = mount_point_.string();
        options.local_mount = true;
        // The upload queue runs for this test: files copied in must reach
        // the service.
        install_upload_hand_off();
        queue_ = spawn_task(transfer_runtime(), run_upload_queue(transfer_queue()));
        auto mounted = drive::mount_winfsp(host_, options);
        ASSERT_TRUE(mounted) << mounted.error().display();
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) drive::unmount_winfsp(host_, mount_point_.string());
        if (queue_) {
            transfer_queue().request_stop();
            block_on(queue_.join());
        }
        if (file_system_) {
            block_on(remove_api_entry(*file_system_, "/", "pan"));
            file_system_->entries_by_path.remove_below(VPath("/pan"));
        }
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
    TaskHandle<void> queue_;
    const std::string cloud_ = varied_content((3u << 20) + 77, 11);
    std::optional<Registered123> account_;
    std::shared_ptr<VirtualFileSystem> file_system_;
    drive::DriveHost host_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(Cloud123Mount, ToolsReadWriteAndChangeTheAccountsFiles) {
    const fs::path mnt = mount_point_;
    EXPECT_EQ(shell("ls -1 " + quoted(mnt)).second, "docs\nnote.txt\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "note.txt")).second, "hello over 123pan\n");
    const fs::path out = mount_point_.parent_path() / "123-copied-out.bin";
    ASSERT_EQ(shell("cp " + quoted(mnt / "docs" / "cloud file.bin") + " " + quoted(out)).first, 0);
    EXPECT_TRUE(read_file(out) == cloud_);
    // The listing's link served the read: no link was asked for.
    EXPECT_TRUE(pan_.server().requests("GET", "/api/v1/file/download_info").empty());

    // A new file copied in reads back whole through the mount while its
    // upload waits in the queue. Its second slice is refused three times:
    // the failed run keeps the session, and the queue's retry sends the
    // slices 123pan does not hold yet.
    pan_.set_slice_size(64 * 1024);
    pan_.script_puts({200, 403, 403, 403});
    const fs::path in = mount_point_.parent_path() / "123-copied-in.bin";
    write_file(in, cloud_.substr(0, 200001));
    ASSERT_EQ(shell("cp " + quoted(in) + " " + quoted(mnt / "docs" / "new.bin")).first, 0);
    EXPECT_TRUE(read_file(mnt / "docs" / "new.bin") == read_file(in));
    const auto landed = uploaded(docs_, "new.bin");
    ASSERT_TRUE(landed);
    EXPECT_TRUE(landed->content == read_file(in));
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 2, 2, 2, 3, 4}));
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/create").size(), 1u);

    ASSERT_EQ(shell("mkdir " + quoted(mnt / "made")).first, 0);
    const auto made = pan_.find(0, "made");
    ASSERT_TRUE(made);
    ASSERT_EQ(shell("mv " + quoted(mnt / "note.txt") + " " + quoted(mnt / "made" / "note.txt")).first, 0);
    EXPECT_TRUE(pan_.find(made->id, "note.txt"));
    EXPECT_FALSE(pan_.find(0, "note.txt"));
    ASSERT_EQ(shell("mv " + quoted(mnt / "made" / "note.txt") + " " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_TRUE(pan_.find(made->id, "renamed.txt"));
    ASSERT_EQ(shell("rm " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_FALSE(pan_.find(made->id, "renamed.txt"));
    ASSERT_EQ(shell("rmdir " + quoted(mnt / "made")).first, 0);
    EXPECT_FALSE(pan_.find(0, "made"));
}

}  // namespace
}  // namespace cloudapi::testing
