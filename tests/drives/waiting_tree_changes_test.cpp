// Changes of the tree over files whose content still waits for its upload
// (the uploads wait ten minutes here), made through the real executable's
// drive and /dav on a local-folder account and on a WebDAV account
// (apache2): each change answers as asked and leaves the storage and the
// drive alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kWaitingChangeSources =
    stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

class TreeChangesWhileUploadsWait : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        ServedDrivesOptions options;
        options.upload_delay_secs = 600;
        drives_ = std::make_unique<ServedDrives>("waiting-tree-changes", options);
        ASSERT_TRUE(drives_->start());
    }
    void TearDown() override {
        if (drives_) {
            EXPECT_EQ(drives_->stop(), 0);
        }
    }

    stdfs::path mounted() const { return drives_->mount(GetParam()); }
    stdfs::path stored() const { return drives_->storage(GetParam()); }
    std::string tree() const { return GetParam() == DriveKind::Local ? "/local" : "/dav"; }

    // One run of a script of this folder: its JSON answer.
    nlohmann::json script(const std::string& name, const std::string& arguments) const {
        const auto run = shell("TAVRIN_HOME=" + shell_quoted(drives_->home()) +
                               " PYTHONPATH=" + shell_quoted(kWaitingChangeSources / "scripts") +
                               " /usr/bin/python3 " + shell_quoted(kWaitingChangeSources / "tests/drives" / name) +
                               " " + arguments + " 2>&1");
        EXPECT_EQ(run.status, 0) << arguments << ": " << run.out;
        const auto last = run.out.find_last_of('{');
        if (run.status != 0 || last == std::string::npos) return nlohmann::json::object();
        return nlohmann::json::parse(run.out.substr(last), nullptr, false);
    }

    // The names in a folder, hidden ones too, in order, each followed by a space.
    static std::string names_in(const stdfs::path& folder) {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::end(it); it.increment(ec)) {
            names.insert(it->path().filename().string());
        }
        std::string found;
        for (const auto& name : names) found += name + " ";
        return found;
    }

    std::unique_ptr<ServedDrives> drives_;
};

// A waiting file renamed through /dav over one whose writer has only just
// closed it on the drive (the drive's release of the handle meets the
// rename), then deleted or read back; three clients at once, each in a
// folder of its own. The replaced file never had anything at the storage,
// so the renamed one has nothing there to take over: its delete succeeds
// and leaves nothing behind, and a read gives its bytes.
TEST_P(TreeChangesWhileUploadsWait, ADeleteAfterARenameOverAClosingFileSucceeds) {
    constexpr int kWriters = 3;
    constexpr int kRounds = 100;
    stdfs::create_directories(mounted() / "rc");
    const auto result = script("rename_over_closing.py", shell_quoted(mounted() / "rc") + " " + tree() + "/rc " +
                                                             std::to_string(kWriters) + " " + std::to_string(kRounds));
    EXPECT_EQ(result.value("faults", nlohmann::json::array()), nlohmann::json::array()) << result.dump();
    std::set<std::string> kept;
    for (int round = 1; round < kRounds; round += 2) kept.insert("c" + std::to_string(round) + ".bin");
    std::string expected;
    for (const auto& name : kept) expected += name + " ";
    // Each folder of the drive shows the files read back, and a local
    // folder holds them at once; a WebDAV account's uploads wait, so
    // nothing of them is at its share yet.
    const auto shown = [&](const stdfs::path& root) {
        std::string all;
        for (int writer = 0; writer < kWriters; ++writer) {
            all += std::to_string(writer) + ": " + names_in(root / "rc" / std::to_string(writer)) + "\n";
        }
        return all;
    };
    std::string wanted_shown;
    for (int writer = 0; writer < kWriters; ++writer) wanted_shown += std::to_string(writer) + ": " + expected + "\n";
    std::string on_drive;
    EXPECT_TRUE(cloudapi::testing::eventually([&] { return (on_drive = shown(mounted())) == wanted_shown; },
                                              std::chrono::seconds(60)))
        << "the drive shows\n" << on_drive;
    std::string wanted_stored;
    for (int writer = 0; writer < kWriters; ++writer) wanted_stored += std::to_string(writer) + ": \n";
    EXPECT_EQ(shown(stored()), GetParam() == DriveKind::Local ? wanted_shown : wanted_stored);
}

INSTANTIATE_TEST_SUITE_P(Accounts, TreeChangesWhileUploadsWait,
                         ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
