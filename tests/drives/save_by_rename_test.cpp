// Programs that save by writing a new file and renaming it over the old one
// (editors, git's lock files) on the drives of the real executable: each
// replacement shows its own content at once and is the one uploaded, also
// when the file it replaces is still waiting for its upload.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "served_drives.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

// The first line and the length: enough to tell the versions apart.
std::string summary(const std::string& content) {
    return content.substr(0, content.find('\n')) + " (" + std::to_string(content.size()) + " bytes)";
}

std::string version_text(int round) {
    return "round " + std::to_string(round) + "\n" + std::string(1000 + round * 37, 'a' + round % 26);
}

class SaveByRename : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

// Thirty replacements of "c" by "c.lock": most come while the one before
// is still waiting for its upload, every fifth waits until the storage has
// it, so that a replacement also meets an uploaded file with a pending one
// behind it.
TEST_P(SaveByRename, EveryReplacementOverAPendingFileIsKeptAndUploaded) {
    ServedDrives drives("save-by-rename", {.upload_delay_secs = 1, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path folder = drives.mount(GetParam());
    const stdfs::path stored = drives.storage(GetParam()) / "c";
    ASSERT_TRUE(write_whole(folder / "c", version_text(0)));
    for (int round = 1; round <= 30; ++round) {
        const std::string content = version_text(round);
        ASSERT_TRUE(write_whole(folder / "c.lock", content)) << round;
        ASSERT_EQ(std::rename((folder / "c.lock").c_str(), (folder / "c").c_str()), 0)
            << "round " << round << ": " << std::strerror(errno) << "\n";
        ASSERT_EQ(summary(read_whole(folder / "c")), summary(content));
        if (round % 5 == 0) {
            EXPECT_TRUE(eventually([&] { return read_whole(stored) == content; },
                                   std::chrono::seconds(60)))
                << "round " << round << " never reached the storage\n";
        }
    }
    const std::string last = version_text(30);
    EXPECT_TRUE(eventually([&] { return read_whole(stored) == last; }, std::chrono::seconds(60)))
       ;
    // Nothing set aside stays behind, in the drive or at the storage, and
    // no temporary copy outlives its upload.
    EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                           std::chrono::seconds(60)))
        << regular_files_below(drives.temp_folder());
    EXPECT_EQ(regular_files_below(drives.storage(GetParam())), "c: " + std::to_string(last.size()) + "\n");
    std::string listed;
    for (const auto& item : stdfs::directory_iterator(folder)) listed += item.path().filename().string() + " ";
    EXPECT_EQ(listed, "c ");
    EXPECT_EQ(summary(read_whole(folder / "c")), summary(last));
    EXPECT_EQ(drives.stop(), 0);
}

// git writes every ref, index and config through a lock file renamed over
// the old one, many times over before the first upload has run. A clone
// from a path copies the objects one file each; over git's own transport
// they come as one pack, which git reads back while it writes it.
TEST_P(SaveByRename, AGitCloneOntoTheDriveIsWholeAndClean) {
    ServedDrives drives("git-clone", {.upload_delay_secs = 1, .temp_folder = {}, .local_root = {}});
    const stdfs::path origin = drives.home() / "origin";
    const auto made = shell(
        "set -e; git init -q '" + origin.string() + "'; cd '" + origin.string() +
        "'; git config user.email t@example.invalid; git config user.name tester; "
        "for i in $(seq 1 300); do echo \"line $i\" >> notes.txt; mkdir -p d$((i % 7)); "
        "echo $i > d$((i % 7))/f$((i % 13)).txt; git add -A; git commit -q -m \"commit $i\"; done 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(drives.start());
    const std::pair<std::string, std::string> clones[] = {{"clone", origin.string()},
                                                          {"clone-of-pack", "file://" + origin.string()}};
    for (const auto& [name, source] : clones) {
        const stdfs::path clone = drives.mount(GetParam()) / name;
        const auto cloned = shell("git clone -q '" + source + "' '" + clone.string() + "' 2>&1");
        ASSERT_EQ(cloned.status, 0) << name << ": " << cloned.out;
        const auto checked =
            shell("cd '" + clone.string() + "' && git fsck --full 2>&1 && git status --porcelain 2>&1");
        EXPECT_EQ(checked.status, 0) << name << ": " << checked.out;
        EXPECT_EQ(checked.out, "") << name;
        const auto count = shell("cd '" + clone.string() + "' && git rev-list --count HEAD");
        EXPECT_EQ(count.out, "300\n") << name;
    }
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, SaveByRename,
                         ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
