// Save-by-rename programs (git, editors) inside an unlocked encrypted
// folder on the drives of the real executable: every rename answers, each
// replacement is the content shown and the one stored, and what reaches
// the storage is sealed.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kVaultPassword = "vault password";

std::string sealed_version(int round) {
    return "sealed round " + std::to_string(round) + "\n" + std::string(2000 + round * 53, 'A' + round % 26);
}

std::string first_line_and_size(const std::string& content) {
    return content.substr(0, content.find('\n')) + " (" + std::to_string(content.size()) + " bytes)";
}

// The account's stored folder of the encrypted folder: its only ".tvcrypto"
// folder.
stdfs::path stored_vault(const stdfs::path& storage) {
    for (const auto& item : stdfs::directory_iterator(storage)) {
        if (item.is_directory() && item.path().extension() == ".tvcrypto") return item.path();
    }
    return {};
}

class EncryptedSaveByRename : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

TEST_P(EncryptedSaveByRename, EveryReplacementOverAPendingFileIsKeptAndStoredSealed) {
    ServedDrives drives("sealed-save-by-rename", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const stdfs::path sealed = stored_vault(drives.storage(GetParam()));
    ASSERT_FALSE(sealed.empty());
    ASSERT_TRUE(write_whole(vault / "c", sealed_version(0)));
    for (int round = 1; round <= 30; ++round) {
        const std::string content = sealed_version(round);
        ASSERT_TRUE(write_whole(vault / "c.lock", content)) << round;
        ASSERT_EQ(std::rename((vault / "c.lock").c_str(), (vault / "c").c_str()), 0)
            << "round " << round << ": " << std::strerror(errno) << "\n";
        ASSERT_EQ(first_line_and_size(read_whole(vault / "c")), first_line_and_size(content));
        if (round % 5 == 0) {
            const std::string expected = "c: " + std::to_string(content.size()) + "\n";
            EXPECT_TRUE(eventually([&] { return sealed_files_below(sealed, kVaultPassword) == expected; },
                                   std::chrono::seconds(60)))
                << "round " << round << " never reached the storage sealed: "
                << sealed_files_below(sealed, kVaultPassword);
        }
    }
    const std::string last = sealed_version(30);
    const std::string expected = "c: " + std::to_string(last.size()) + "\n";
    EXPECT_TRUE(eventually([&] { return sealed_files_below(sealed, kVaultPassword) == expected; },
                           std::chrono::seconds(60)))
        << sealed_files_below(sealed, kVaultPassword);
    EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                           std::chrono::seconds(60)))
        << regular_files_below(drives.temp_folder());
    std::string listed;
    for (const auto& item : stdfs::directory_iterator(vault)) listed += item.path().filename().string() + " ";
    EXPECT_EQ(listed, "c ");
    EXPECT_EQ(read_whole(vault / "c"), last);
    EXPECT_EQ(drives.stop(), 0);
}

TEST_P(EncryptedSaveByRename, AGitCloneIntoTheFolderIsWholeAndCleanAndStoredSealed) {
    ServedDrives drives("sealed-git-clone", {.upload_delay_secs = 1, .temp_folder = {}, .local_root = {}});
    const stdfs::path origin = drives.home() / "origin";
    const auto made = shell(
        "set -e; git init -q '" + origin.string() + "'; cd '" + origin.string() +
        "'; git config user.email t@example.invalid; git config user.name tester; "
        "for i in $(seq 1 100); do echo \"line $i\" >> notes.txt; mkdir -p d$((i % 7)); "
        "echo $i > d$((i % 7))/f$((i % 13)).txt; git add -A; git commit -q -m \"commit $i\"; done 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const stdfs::path clone = vault / "clone";
    const auto cloned = shell("git clone -q '" + origin.string() + "' '" + clone.string() + "' 2>&1");
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    const auto checked = shell("cd '" + clone.string() + "' && git fsck --full 2>&1 && git status --porcelain 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(shell("cd '" + clone.string() + "' && git rev-list --count HEAD").out, "100\n");
    // Once the uploads have run, the storage holds the clone's files, every
    // name and content sealed.
    const stdfs::path sealed = stored_vault(drives.storage(GetParam()));
    ASSERT_FALSE(sealed.empty());
    std::string stored;
    EXPECT_TRUE(eventually(
        [&] {
            stored = sealed_files_below(sealed, kVaultPassword);
            return stored.find("NOT SEALED") == std::string::npos &&
                   stored.find("clone/.git/config: ") != std::string::npos &&
                   stored.find("clone/notes.txt: ") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << stored;
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, EncryptedSaveByRename,
                         ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
