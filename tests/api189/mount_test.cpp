// A 189 Cloud account over the fake mounted as a folder and used with
// ordinary tools, in the personal space and in a family space: listing,
// copying out and in byte for byte, making folders, renaming, moving and
// removing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "account_fixture.hpp"
#include "cloud_api_registry.hpp"
#include "drive/mount.hpp"
#include "fs/create.hpp"
#include "fs/delete.hpp"
#include "fs/upload_handoff.hpp"
#include "fs_listing.hpp"
#include "transfer/scheduler.hpp"
#include "transfer_queue.hpp"
#include "util/task_handle.hpp"
#include "support/text_files.hpp"
#include "util/runtime.hpp"
#include "util/vpath.hpp"
#include "virtual_file_system.hpp"

namespace cloudapi::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Cloud189Mount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        api_ = fake_.account();
        docs_ = fake_.add("-11", "docs", true);
        fake_.add(docs_, "cloud file.bin", false, std::nullopt, cloud_);
        fake_.add("-11", "note.txt", false, std::nullopt, "hello from 189\n");
        fake_.add("", "shared.txt", false, "42", "family text\n");
        cloud_api_registry().insert(api_, "/189");
        registered_ = true;
        file_system_ = get_file_system();
        auto added = block_on(create_dir_with_api(*file_system_, "/189", api_));
        ASSERT_TRUE(added) << added.error().display();
        mount_point_ = fs::path(std::getenv("TAVRIN_HOME")) / "mnt-189";
        fs::create_directories(mount_point_);
        MountOptions options;
        options.name = "189";
        options.source_path = "/189";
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
            block_on(remove_api_entry(*file_system_, "/", "189"));
            file_system_->entries_by_path.remove_below(VPath("/189"));
        }
        if (registered_) cloud_api_registry().remove(api_->api_name(), api_->api_user());
    }

    // Waits (up to a minute) for the queued upload of `name` to arrive.
    std::optional<Fake189::Node> uploaded(const std::string& parent, const std::optional<std::string>& family,
                                          const std::string& name) {
        for (int i = 0; i < 600; ++i) {
            if (auto node = fake_.child_named(parent, family, name)) return node;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const auto& [key, task] : transfer_queue().snapshot()) {
            ADD_FAILURE() << key << " " << task->get_task_status().message << " " << static_cast<int>(task->get_task_status().kind);
        }
        return std::nullopt;
    }

    const std::string cloud_ = pattern_bytes((5u << 20) + 99);
    Fake189 fake_;
    std::shared_ptr<api::Cloud189API> api_;
    std::string docs_;
    std::shared_ptr<VirtualFileSystem> file_system_;
    drive::DriveHost host_;
    fs::path mount_point_;
    bool mounted_ = false;
    bool registered_ = false;
    TaskHandle<void> queue_;
};

TEST_F(Cloud189Mount, ToolsWorkInThePersonalAndTheFamilySpace) {
    const fs::path mnt = mount_point_;
    const fs::path family = mnt / "家庭共享(Home)";
    EXPECT_EQ(shell("env LC_ALL=C ls -1 " + quoted(mnt) + " 2>&1").second, "docs\nnote.txt\n家庭共享(Home)\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "note.txt")).second, "hello from 189\n");
    EXPECT_EQ(shell("cat " + quoted(family / "shared.txt")).second, "family text\n");
    const fs::path out = mount_point_.parent_path() / "189-out.bin";
    ASSERT_EQ(shell("cp " + quoted(mnt / "docs" / "cloud file.bin") + " " + quoted(out)).first, 0);
    EXPECT_TRUE(read_file(out) == cloud_);

    // Files copied in read back whole and reach the service.
    const fs::path in = mount_point_.parent_path() / "189-in.bin";
    write_file(in, cloud_.substr(0, 100001));
    ASSERT_EQ(shell("cp " + quoted(in) + " " + quoted(mnt / "docs" / "new.bin")).first, 0);
    ASSERT_EQ(shell("cp " + quoted(in) + " " + quoted(family / "fam.bin")).first, 0);
    EXPECT_TRUE(read_file(mnt / "docs" / "new.bin") == read_file(in));
    EXPECT_TRUE(read_file(family / "fam.bin") == read_file(in));
    auto personal_upload = uploaded(docs_, std::nullopt, "new.bin");
    ASSERT_TRUE(personal_upload);
    EXPECT_TRUE(personal_upload->content == read_file(in));
    auto family_upload = uploaded("", "42", "fam.bin");
    ASSERT_TRUE(family_upload);
    EXPECT_TRUE(family_upload->content == read_file(in));

    ASSERT_EQ(shell("mkdir " + quoted(mnt / "made")).first, 0);
    const auto made = fake_.child_named("-11", std::nullopt, "made");
    ASSERT_TRUE(made);
    ASSERT_EQ(shell("mv " + quoted(mnt / "note.txt") + " " + quoted(mnt / "made" / "moved.txt")).first, 0);
    EXPECT_TRUE(fake_.child_named(made->id, std::nullopt, "moved.txt"));
    EXPECT_FALSE(fake_.child_named("-11", std::nullopt, "note.txt"));
    ASSERT_EQ(shell("rm " + quoted(mnt / "made" / "moved.txt")).first, 0);
    EXPECT_TRUE(fake_.children(made->id, std::nullopt).empty());

    ASSERT_EQ(shell("mkdir " + quoted(family / "box")).first, 0);
    const auto box = fake_.child_named("", "42", "box");
    ASSERT_TRUE(box);
    ASSERT_EQ(shell("mv " + quoted(family / "shared.txt") + " " + quoted(family / "box" / "kept.txt")).first, 0);
    EXPECT_TRUE(fake_.child_named(box->id, "42", "kept.txt"));
    ASSERT_EQ(shell("rm " + quoted(family / "box" / "kept.txt")).first, 0);
    EXPECT_TRUE(fake_.children(box->id, "42").empty());
    EXPECT_EQ(fake_.bad_requests(), 0);
}

}  // namespace
}  // namespace cloudapi::testing
