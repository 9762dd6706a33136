// Copying, deleting, remote writes, properties, EXIF metadata, cloud
// events and offline methods over the API, called by Python clients against
// the real executable whose one account is a WebDAV share served by rclone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "api/api_service.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "http_client/http_client.hpp"
#include "support/exif_jpeg.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

class FileChangeApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!python_grpc_available()) {
            GTEST_SKIP() << "python3-grpcio or protoc is missing";
        }
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Rclone);
    }

    // The service with the share saved as its account under "/dav".
    std::unique_ptr<RunningService> start_service(const std::string& name) {
        auto service = std::make_unique<RunningService>(name);
        cloudapi::testing::save_webdav_account(service->home(), *server_);
        service->start();
        return service;
    }

    // The same with a local-folder account of `local_root` under "/local".
    std::unique_ptr<RunningService> start_service_with_local(const std::string& name,
                                                             const std::filesystem::path& local_root) {
        auto service = std::make_unique<RunningService>(name);
        cloudapi::testing::save_webdav_and_local_accounts(service->home(), *server_, local_root);
        service->start();
        return service;
    }

    // The account's user as the storage names it.
    std::string account_user() const {
        auto storage = cloudapi::storages::webdav::WebDavAPI::create(
            cloudapi::storages::webdav::WebDavLoginInfo{server_->url(), server_->user(), server_->password()},
            cloudapi::http_client::get_http_client(false, false));
        return storage ? (*storage)->api_user() : std::string();
    }

    ScriptRun run_script(const RunningService& service, const std::string& script,
                         std::map<std::string, std::string> env = {}) const {
        env["SHARE"] = server_->share().string();
        return service.python(script, env);
    }

    // On failure the service's own output goes with the script's.
    void expect_script(RunningService& service, const std::string& script,
                       std::map<std::string, std::string> env = {}) const {
        const ScriptRun run = run_script(service, script, std::move(env));
        EXPECT_EQ(run.exit_code, 0) << script << "\n"
                                    << run.output << "\nservice:\n"
                                    << service.run()->output();
    }

    std::unique_ptr<WebDavTestServer> server_;
};

TEST_F(FileChangeApi, CopyAndDelete) {
    server_->write_file("docs/a.txt", "aaaaaaaaaa");
    server_->write_file("docs/b.txt", "bbbbbbbbbbbbbbbbbbbb");
    server_->write_file("docs/sub/c.txt", "cc");
    server_->make_folder("target");
    for (const char* name : {"one", "two", "three", "perm", "perm2", "perm3"}) {
        server_->write_file(std::string("del/") + name + ".txt", name);
    }
    auto service = start_service("file-change-copy-delete");
    expect_script(*service, "file_change_copy_delete");
}

// One batch over two accounts: each account's storage deletes its own
// entries; a copy between them and a read of the local account's file.
TEST_F(FileChangeApi, BatchesSpanningTwoAccounts) {
    server_->write_file("multi/d1.txt", "d1");
    server_->write_file("multi/d2.txt", "d2");
    server_->write_file("from-dav.txt", "crossing");
    auto local_root = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "file-change-local-root";
    std::filesystem::remove_all(local_root);
    std::filesystem::create_directories(local_root);
    cloudapi::testing::write_file(local_root / "l1.txt", "l1");
    cloudapi::testing::write_file(local_root / "l2.txt", "l2");
    cloudapi::testing::write_file(local_root / "photo.jpg",
                                  cloudapi::testing::jpeg_with_exif("Local", "L-1"));
    auto service = start_service_with_local("file-change-two-accounts", local_root);
    expect_script(*service, "file_change_two_accounts", {{"LOCAL", local_root.string()}});
    std::filesystem::remove_all(local_root);
}

// A move to another account onto a taken name: the skipped file stays in
// the local folder, the one that arrived leaves it.
TEST_F(FileChangeApi, AMoveAcrossAccountsKeepsTheFileWhoseNameWasTaken) {
    server_->write_file("tree/taken.txt", "the share's own");
    const auto local_root = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "move-across";
    std::filesystem::remove_all(local_root);
    cloudapi::testing::write_file(local_root / "tree" / "fresh.txt", "fresh");
    cloudapi::testing::write_file(local_root / "tree" / "taken.txt", "only here");
    auto service = start_service_with_local("file-change-move-across", local_root);
    expect_script(*service, "file_change_move_across", {{"LOCAL", local_root.string()}});
    std::filesystem::remove_all(local_root);
}

// Files added to a moved tree after the walk met their folder stay there.
TEST_F(FileChangeApi, AMoveAcrossAccountsKeepsFilesAddedDuringIt) {
    const auto local_root = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "move-keeps-late";
    std::filesystem::remove_all(local_root);
    cloudapi::testing::write_file(local_root / "tree" / "big.bin", std::string(30000, 'b'));
    cloudapi::testing::write_file(local_root / "tree" / "small.txt", "small");
    cloudapi::testing::write_file(local_root / "tree" / "sub" / "inner.txt", "inner");
    auto service = start_service_with_local("file-change-move-keeps-late", local_root);
    expect_script(*service, "file_change_move_keeps_late", {{"LOCAL", local_root.string()}});
    std::filesystem::remove_all(local_root);
}

TEST_F(FileChangeApi, RemoteWritesReachTheShare) {
    server_->make_folder("up");
    auto service = start_service("file-change-writes");
    expect_script(*service, "file_change_writes");
}

// A handle the client never closes is closed once idle: only a close queues
// the upload, so the written content reaching the share shows the close;
// the handle then answers no more.
TEST_F(FileChangeApi, AnIdleHandleIsClosedAndItsFileUploaded) {
    server_->make_folder("up");
    ::setenv("TAVRIN_API_FILE_IDLE_SECS", "1", 1);
    auto service = start_service("file-change-idle");
    ::unsetenv("TAVRIN_API_FILE_IDLE_SECS");

    const ScriptRun opened = run_script(*service, "file_change_idle", {{"PHASE", "open"}});
    ASSERT_EQ(opened.exit_code, 0) << opened.output;
    std::smatch handle;
    ASSERT_TRUE(std::regex_search(opened.output, handle, std::regex("fh=(\\d+)"))) << opened.output;
    expect_script(*service, "file_change_idle", {{"PHASE", "check"}, {"FH", handle[1].str()}});
}

TEST_F(FileChangeApi, PropertiesSpaceAndMetadata) {
    server_->write_file("photo.jpg", cloudapi::testing::jpeg_with_exif("Tavrin", "\"Q-7\"", 300000));
    server_->write_file("plain.jpg", cloudapi::testing::jpeg_without_exif());
    // A WebP whose RIFF size is near 4 GiB: its sums overflow in the reader.
    server_->write_file("damaged.webp", std::string("RIFF\xff\xff\xff\xffWEBPVP8X", 16));
    server_->write_file("docs/a.txt", "not a picture");
    auto service = start_service("file-change-properties");
    expect_script(*service, "file_change_properties");
}

// A WebDAV share has no cloud events, offline downloads or share links: each
// method answers its "not supported" status; the folder walk works.
TEST_F(FileChangeApi, CloudEventsOfflineAndWalkOnAWebDavAccount) {
    server_->write_file("walk/a.bin", std::string(10, 'a'));
    server_->write_file("walk/b.bin", std::string(20, 'b'));
    server_->make_folder("walk/empty");
    auto service = start_service("file-change-events");
    expect_script(*service, "file_change_cloud_events", {{"ACCOUNT_USER", account_user()}});
}

}  // namespace
}  // namespace api_test
