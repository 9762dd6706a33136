// Encrypted folders over the API: a Python client creates, locks and
// unlocks folders on the real executable whose account is a WebDAV share
// served by rclone, reads a file encrypted outside the service back
// decrypted, and writes files through the API and a FUSE mount that reach
// the share encrypted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(EncryptedFolderApi, CreateLockAndUnlock) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    server.write_file("safe/plain.txt", "x");
    RunningService service("encrypted-folders");
    cloudapi::testing::save_webdav_account(service.home(), server);
    service.start();
    const ScriptRun run = service.python("encrypted_folders", {{"SHARE", server.share().string()},
                                                               {"DAV_URL", server.url()},
                                                               {"DAV_USER", server.user()},
                                                               {"DAV_PASS", server.password()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(EncryptedFolderApi, WrittenLockedUnlockedAndReadBackOverTheApiAndAMount) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    // A plain file of the account, copied into the folder by the script.
    std::string plain_source(300000, '\0');
    for (std::size_t i = 0; i < plain_source.size(); ++i) plain_source[i] = static_cast<char>((i * 7) % 253);
    server.write_file("plain source.bin", plain_source);
    RunningService service("encrypted-folder-writes");
    cloudapi::testing::save_webdav_account(service.home(), server);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    const ScriptRun run = service.python("encrypted_folder_writes", {{"SHARE", server.share().string()},
                                                                    {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

// A local-folder and an apache2 WebDAV account, uploads at once unless
// `settings` say otherwise, a mount folder for the script: runs the script
// `script` against them.
void run_two_account_script(const std::string& service_name, const std::string& script,
                            const char* settings = R"("upload_delay_secs": 0)") {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service(service_name);
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), settings);
    service.start();
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    const ScriptRun run = service.python(script, {{"SHARE", server.share().string()},
                                                  {"LOCAL_ROOT", local_root.string()},
                                                  {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

// mv through the drive into, out of and between encrypted folders of a
// local-folder and a WebDAV account (apache2): never an empty destination
// or a kept source.
TEST(EncryptedFolderApi, MovesIntoOutOfAndBetweenEncryptedFoldersThroughAMount) {
    run_two_account_script("encrypted-folder-moves", "encrypted_folder_moves");
}

// MoveFile between a local-folder account's and a WebDAV account's
// (apache2) encrypted folders, both ways: each lands sealed on its
// destination's storage; a RenameFile inside one folder stays a rename.
TEST(EncryptedFolderApi, MovesBetweenTwoAccountsEncryptedFoldersGoToTheDestinationsStorage) {
    run_two_account_script("encrypted-folder-api-moves", "encrypted_folder_api_moves");
}

// One DeleteFiles naming files of both accounts' encrypted folders: each
// goes from its own account's storage.
TEST(EncryptedFolderApi, DeletesAcrossTwoAccountsEncryptedFoldersGoToEachFilesStorage) {
    run_two_account_script("encrypted-folder-deletes", "encrypted_folder_deletes");
}

// A move inside the folder while the file waits for its upload (held back
// ten seconds, far longer than the script takes to move them): the upload
// follows the file.
TEST(EncryptedFolderApi, FilesMovedBeforeTheirUploadAreUploadedWhereTheyWent) {
    run_two_account_script("encrypted-folder-pending-moves", "encrypted_folder_pending_moves",
                           R"("upload_delay_secs": 10)");
}

// CopyFile and a backup into a local-folder account's unlocked folder from
// a plain folder of the same account and from a WebDAV account (apache2),
// and CopyFile out of it to a second encrypted folder and a plain folder of
// the same account: each ends, sealed at the storage, and reads back whole
// over a file stream, /dav and the drive.
TEST(EncryptedFolderApi, CopiesAndABackupIntoAnUnlockedFolderOfTheSameAccountEnd) {
    run_two_account_script("encrypted-folder-copies", "encrypted_folder_copies");
}

TEST(EncryptedFolderApi, ANewFolderIsShownUnlockedOnceAndRefusesWritesWhenLocked) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("encrypted-folder-shown");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    const ScriptRun run = service.python("encrypted_folder_shown", {{"SHARE", server.share().string()},
                                                                   {"LOCAL_ROOT", local_root.string()},
                                                                   {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
