// A 189 Cloud account over the fake mounted as a folder and used with
// ordinary tools, in the personal space and in a family space: listing,
// copying out and in byte for byte, making folders, renaming, moving,
// removing, and overwriting a file with the service's batch tasks
// finishing late.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "account_fixture.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "support/account_mount.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

namespace fs = std::filesystem;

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
        ASSERT_TRUE(mount_.start("189", api_, true));
    }

    void TearDown() override {
        mount_.stop();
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

    // Writes new content over a file and waits for the upload: one file of
    // that name in its folder, with the new content, and nothing left under
    // the temporary name the content went up with. In a family space the
    // old version once stayed (its delete refused), and the new content
    // with it under the temporary name.
    void expect_overwritten(const fs::path& file, const std::string& parent, const std::optional<std::string>& family) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const std::string fresh = "new content of " + name + "\n";
        ASSERT_EQ(shell_with_timeout("printf %s " + shell_quoted(fresh) + " > " + shell_quoted(file)).first, 0);
        auto replaced = [&] {
            std::vector<std::string> same_name;
            bool temporary = false;
            for (const auto& node : fake_.children(parent, family)) {
                if (node.dir) continue;
                if (node.name == name) same_name.push_back(node.content);
                // "<uuid>.<ext>"
                temporary |= node.name.size() > 36 && node.name[8] == '-' && node.name[13] == '-' && node.name[36] == '.';
            }
            return same_name == std::vector<std::string>{fresh} && !temporary;
        };
        for (int i = 0; i < 1200 && !replaced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!replaced()) {
            for (const auto& node : fake_.children(parent, family)) {
                ADD_FAILURE() << "in the folder: " << node.name << " (" << node.content.size() << " bytes)";
            }
        }
        EXPECT_EQ(read_file(file), fresh);
    }

    const std::string cloud_ = pattern_bytes((5u << 20) + 99);
    Fake189 fake_;
    std::shared_ptr<storages::api189::Cloud189API> api_;
    std::string docs_;
    bool registered_ = false;
    AccountMount mount_;
};

TEST_F(Cloud189Mount, ToolsWorkInThePersonalAndTheFamilySpace) {
    const fs::path mnt = mount_.path();
    const fs::path family = mnt / "家庭共享(Home)";
    EXPECT_EQ(shell_with_timeout("env LC_ALL=C ls -1 " + shell_quoted(mnt) + " 2>&1").second, "docs\nnote.txt\n家庭共享(Home)\n");
    EXPECT_EQ(shell_with_timeout("cat " + shell_quoted(mnt / "note.txt")).second, "hello from 189\n");
    EXPECT_EQ(shell_with_timeout("cat " + shell_quoted(family / "shared.txt")).second, "family text\n");
    const fs::path out = mount_.path().parent_path() / "189-out.bin";
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(mnt / "docs" / "cloud file.bin") + " " + shell_quoted(out)).first, 0);
    EXPECT_TRUE(read_file(out) == cloud_);

    // Files copied in read back whole and reach the service.
    const fs::path in = mount_.path().parent_path() / "189-in.bin";
    write_file(in, cloud_.substr(0, 100001));
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(in) + " " + shell_quoted(mnt / "docs" / "new.bin")).first, 0);
    ASSERT_EQ(shell_with_timeout("cp " + shell_quoted(in) + " " + shell_quoted(family / "fam.bin")).first, 0);
    EXPECT_TRUE(read_file(mnt / "docs" / "new.bin") == read_file(in));
    EXPECT_TRUE(read_file(family / "fam.bin") == read_file(in));
    auto personal_upload = uploaded(docs_, std::nullopt, "new.bin");
    ASSERT_TRUE(personal_upload);
    EXPECT_TRUE(personal_upload->content == read_file(in));
    auto family_upload = uploaded("", "42", "fam.bin");
    ASSERT_TRUE(family_upload);
    EXPECT_TRUE(family_upload->content == read_file(in));

    ASSERT_EQ(shell_with_timeout("mkdir " + shell_quoted(mnt / "made")).first, 0);
    const auto made = fake_.child_named("-11", std::nullopt, "made");
    ASSERT_TRUE(made);
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(mnt / "note.txt") + " " + shell_quoted(mnt / "made" / "moved.txt")).first, 0);
    EXPECT_TRUE(fake_.child_named(made->id, std::nullopt, "moved.txt"));
    EXPECT_FALSE(fake_.child_named("-11", std::nullopt, "note.txt"));
    ASSERT_EQ(shell_with_timeout("rm " + shell_quoted(mnt / "made" / "moved.txt")).first, 0);
    EXPECT_TRUE(fake_.children(made->id, std::nullopt).empty());

    ASSERT_EQ(shell_with_timeout("mkdir " + shell_quoted(family / "box")).first, 0);
    const auto box = fake_.child_named("", "42", "box");
    ASSERT_TRUE(box);
    ASSERT_EQ(shell_with_timeout("mv " + shell_quoted(family / "shared.txt") + " " + shell_quoted(family / "box" / "kept.txt")).first, 0);
    EXPECT_TRUE(fake_.child_named(box->id, "42", "kept.txt"));
    ASSERT_EQ(shell_with_timeout("rm " + shell_quoted(family / "box" / "kept.txt")).first, 0);
    EXPECT_TRUE(fake_.children(box->id, "42").empty());

    // The family space's batch tasks finish some time after they were
    // asked for, as the service's do.
    fake_.finish_batch_tasks_late(true);
    expect_overwritten(mnt / "docs" / "cloud file.bin", docs_, std::nullopt);
    expect_overwritten(family / "fam.bin", "", "42");
    EXPECT_EQ(fake_.bad_requests(), 0);
}

}  // namespace
}  // namespace cloudapi::testing
