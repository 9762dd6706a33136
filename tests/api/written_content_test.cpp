// Written content against callers that give up and against a moment of a
// full disk, through the real executable with a WebDAV account (apache2)
// and a local-folder account: what a writer was told is kept reaches its
// storage, and what the tree lists after a restart exists there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/api_service.hpp"
#include "api/two_account_scripts.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

class WrittenContent : public TwoAccountScripts {
protected:

    // A service with both accounts; the upload delay is `upload_delay`.
    std::unique_ptr<RunningService> make_service(const std::string& name, int upload_delay = 0) {
        auto service = std::make_unique<RunningService>(name);
        local_root_ = service->home() / "local-share";
        std::filesystem::create_directories(local_root_);
        cloudapi::testing::save_webdav_and_local_accounts(service->home(), *server_, local_root_);
        cloudapi::testing::write_system_settings(service->home(),
                                                 "\"upload_delay_secs\": " + std::to_string(upload_delay));
        return service;
    }
};

// Readers that started before a PUT over their file, reading slowly, each
// get one version whole: the one they started with or the new one.
TEST_P(WrittenContent, AReaderDuringAPutKeepsOneVersionWhole) {
    if (GetParam() == Account::WebDav) server_->make_folder("rk");
    auto service = make_service("reader-keeps-version", 600);
    std::filesystem::create_directories(local_root_ / "rk");
    service->start();
    expect_script(*service, "reader_keeps_version", {{"PHASE", "read"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    cloudapi::testing::write_system_settings(service->home(), "\"upload_delay_secs\": 0");
    service->start();
    expect_script(*service, "reader_keeps_version", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A WriteToFile that closes its file, cancelled by its client at moments
// from a few milliseconds on, still queues the upload of what it wrote.
TEST_P(WrittenContent, ACancelledClosingWriteStillStoresItsFile) {
    auto service = make_service("cancelled-closes");
    service->start();
    expect_script(*service, "cancelled_closes", {{"PHASE", "write"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    service->start();
    expect_script(*service, "cancelled_closes", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A small file system of its own (a tmpfs of `size`) over `folder`, for
// the time of a test; the folder's config.toml, if any, is kept.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const std::string& size) : folder_(folder) {
        const auto config = folder / "config.toml";
        const bool had_config = std::filesystem::exists(config);
        const std::string kept = had_config ? cloudapi::testing::read_file(config) : std::string();
        const std::string mount =
            "mount -t tmpfs -o size=" + size + " tmpfs " + cloudapi::testing::shell_quoted(folder);
        mounted_ = cloudapi::testing::shell_with_timeout(mount).first == 0;
        if (mounted_ && had_config) cloudapi::testing::write_file(config, kept);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) cloudapi::testing::shell_with_timeout("umount -l " + cloudapi::testing::shell_quoted(folder_));
    }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// Whether the temporary folder holds a staged PUT body of `size` bytes: the
// body has arrived and its commit begins.
bool body_staged(const std::filesystem::path& temp, std::uintmax_t size) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(temp, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() == ".davput" && std::filesystem::file_size(it->path(), ignored) == size) return true;
    }
    return false;
}

// PUTs cut by a kill -9 during their commit, a little later each round,
// over a new name and over a file: after two starts every file is its old
// or its new content whole, or absent, and no hidden part is left.
class PutCrash : public WrittenContent {};

TEST_P(PutCrash, AKillDuringAPutsCommitLeavesNoPartOfIt) {
    constexpr int kRounds = 4;
    const std::string old_content = "the old content";
    auto service = make_service("put-commit-crash");
    const auto body = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "put-commit-body.bin";
    std::string bytes(48u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    cloudapi::testing::write_file(body, bytes);
    const std::string account = account_env().at("ACCOUNT");
    for (int round = 0; round < kRounds; ++round) {
        service->start();
        const std::string token = cloudapi::testing::read_file(service->home() / "device_token.txt");
        const std::string url = "http://127.0.0.1:" + std::to_string(service->port()) + "/dav" + account + "/r" +
                                std::to_string(round) + ".bin";
        const std::string curl = "curl -s -o /dev/null -u " + cloudapi::testing::shell_quoted("user:" + token);
        if (round % 2 == 1) {
            const auto old_file = body.string() + ".old";
            cloudapi::testing::write_file(old_file, old_content);
            cloudapi::testing::shell_with_timeout(curl + " -T " + cloudapi::testing::shell_quoted(old_file) + " " + url);
        }
        std::atomic<bool> done{false};
        std::thread put([&] {
            cloudapi::testing::shell_with_timeout(curl + " -T " + cloudapi::testing::shell_quoted(body) + " " + url);
            done = true;
        });
        for (int i = 0; i < 120000 && !done && !body_staged(service->home() / "temp", bytes.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Later into the commit each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
        service->run()->signal(SIGKILL);
        service->run()->wait_exit();
        put.join();
    }
    service->start();
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    service->start();
    expect_script(*service, "put_crash_judge",
                  {{"ROUNDS", std::to_string(kRounds)}, {"BODY", body.string()}, {"OLD", old_content}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// Uploads waiting across restarts on the WebDAV account, whose content is
// only in their local copies.
class WaitingUploads : public WrittenContent {
protected:
    std::unique_ptr<RunningService> written(const std::string& name) {
        server_->make_folder("keep");
        auto service = make_service(name, 600);
        service->start();
        expect_script(*service, "waiting_uploads", {{"PHASE", "write"}});
        EXPECT_EQ(service->stop(), 0) << service->run()->output();
        return service;
    }
    void set_upload_delay(const RunningService& service, int seconds) const {
        cloudapi::testing::write_system_settings(service.home(), "\"upload_delay_secs\": " + std::to_string(seconds));
    }
};

// A start that does not find the temporary folder (a disk not mounted yet)
// keeps every record, in error, and shows none of the files; the next
// start that finds it uploads them all.
TEST_P(WaitingUploads, AStartWithoutTheirLocalCopiesKeepsTheirRecords) {
    auto service = written("uploads-without-copies");
    if (HasFailure()) return;
    const auto temp = service->home() / "temp";
    const auto away = service->home() / "temp-elsewhere";
    std::filesystem::rename(temp, away);
    service->start();
    expect_script(*service, "waiting_uploads", {{"PHASE", "missing"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    std::filesystem::remove_all(temp);
    std::filesystem::rename(away, temp);
    set_upload_delay(*service, 0);
    service->start();
    expect_script(*service, "waiting_uploads", {{"PHASE", "back"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A PUT over content that waits for its upload, with room in the
// temporary folder (a small file system of its own) for the new body once
// but not twice: the file is the new body whole or the waiting content
// whole, there and at the share after a restart.
TEST_P(WaitingUploads, APutOverWaitingContentLeavesOneVersionWhole) {
    auto service = make_service("put-over-waiting", 600);
    const auto temp = service->home() / "temp";
    std::filesystem::create_directories(temp);
    SmallDisk disk(temp, "8m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    service->start();
    expect_script(*service, "put_over_waiting", {{"PHASE", "put"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    set_upload_delay(*service, 0);
    service->start();
    expect_script(*service, "put_over_waiting", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A file at the share written over while its upload waits: listings taken
// afresh from the share meanwhile leave the tree with the new version.
TEST_P(WaitingUploads, AFreshListingKeepsTheVersionThatWaitsForItsUpload) {
    server_->make_folder("lk");
    auto service = make_service("listing-keeps-waiting", 600);
    service->start();
    expect_script(*service, "listing_keeps_waiting", {});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// Files at the share written over and then moved or renamed before their
// new versions are uploaded: each new version lands under the new name
// alone, also after a restart.
TEST_P(WaitingUploads, ANewVersionMovedBeforeItsUploadReplacesItsOldOneWhereItWent) {
    server_->make_folder("mv");
    server_->make_folder("mv/sub");
    auto service = make_service("moved-new-version", 2);
    service->start();
    expect_script(*service, "moved_new_version", {{"PHASE", "write"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    service->start();
    expect_script(*service, "moved_new_version", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// New files renamed over files at the share while their uploads wait, then
// kept, deleted, moved or renamed: the share never keeps a replaced file
// where the tree no longer has it, and each new file lands under its last
// name alone after a restart.
TEST_P(WaitingUploads, ANewFileRenamedOverAStoredOneTakesItAlongUntilItsUpload) {
    server_->make_folder("ro");
    server_->make_folder("ro/sub");
    auto service = make_service("renamed-over-stored", 600);
    service->start();
    expect_script(*service, "renamed_over_stored", {{"PHASE", "write"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    if (HasFailure()) return;
    set_upload_delay(*service, 0);
    service->start();
    expect_script(*service, "renamed_over_stored", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A file at the share read through /dav leaves its name (written over and
// deleted, deleted, or renamed over) and another file at the share takes
// it: a GET of the name gives the new file, not the end of what was read
// of the old one.
TEST_P(WaitingUploads, AFileTakingANameReadBeforeIsReadWhole) {
    server_->make_folder("nt");
    auto service = make_service("name-takes-new-file", 600);
    service->start();
    expect_script(*service, "name_takes_new_file", {});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A store cut short in its last record: the records before the cut are
// recovered, the lost one's copy is moved to the recovery folder, and the
// next start keeps it there.
TEST_P(WaitingUploads, AStoreCutShortGivesBackItsWholeRecordsAndKeepsTheOtherCopies) {
    auto service = written("uploads-torn-store");
    if (HasFailure()) return;
    const auto store = service->home() / "tavrin.db";
    std::filesystem::resize_file(store, std::filesystem::file_size(store) - 12);
    set_upload_delay(*service, 0);
    for (int start = 0; start < 2; ++start) {
        service->start();
        expect_script(*service, "waiting_uploads", {{"PHASE", "torn"}});
        EXPECT_EQ(service->stop(), 0) << service->run()->output();
    }
}

// A file moved into a subfolder while its upload waits, starts or runs,
// and a new file under its old name: both reach the share, also after a
// restart.
TEST_P(WaitingUploads, AFileMovedBeforeItsUploadAndANewFileAtItsOldNameBothArrive) {
    // One folder at a time: apache2 makes only the last one of a path.
    server_->make_folder("m");
    server_->make_folder("m/sub");
    auto service = make_service("moved-before-upload", 1);
    service->start();
    expect_script(*service, "moved_before_upload", {{"PHASE", "write"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    service->start();
    expect_script(*service, "moved_before_upload", {{"PHASE", "after"}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A moment of a full disk under the upload store: writes that could not
// record their uploads say so through every front door, and what the tree
// lists after a restart is stored.
TEST_P(WaitingUploads, AWriteWhoseUploadCannotBeRecordedAnswersAnError) {
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    server_->make_folder("full");
    auto service = std::make_unique<RunningService>("full-store");
    // The data folder, which holds the upload store, on a disk the test
    // fills; local copies are written elsewhere.
    SmallDisk disk(service->home(), "4m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const auto temp = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "full-store-temp";
    std::filesystem::create_directories(temp);
    local_root_ = service->home() / "local-share";
    std::filesystem::create_directories(local_root_);
    cloudapi::testing::save_webdav_and_local_accounts(service->home(), *server_, local_root_);
    cloudapi::testing::write_system_settings(
        service->home(), "\"upload_delay_secs\": 600, \"temp_file_location\": \"" + temp.string() + "\"");
    service->start();
    {
        cloudapi::testing::MountDir mount(std::filesystem::path(std::getenv("TAVRIN_HOME")) / "full-store-mnt");
        expect_script(*service, "full_store", {{"PHASE", "full"}, {"MOUNT_DIR", mount.str()}});
    }
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    cloudapi::testing::write_system_settings(
        service->home(), "\"upload_delay_secs\": 0, \"temp_file_location\": \"" + temp.string() + "\"");
    service->start();
    expect_script(*service, "full_store", {{"PHASE", "after"}, {"MOUNT_DIR", ""}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

INSTANTIATE_TEST_SUITE_P(Accounts, PutCrash, ::testing::Values(Account::WebDav, Account::LocalFolder), account_name);

INSTANTIATE_TEST_SUITE_P(WebDavAccount, WaitingUploads, ::testing::Values(Account::WebDav), account_name);

INSTANTIATE_TEST_SUITE_P(Accounts, WrittenContent, ::testing::Values(Account::WebDav, Account::LocalFolder),
                         account_name);

}  // namespace
}  // namespace api_test
