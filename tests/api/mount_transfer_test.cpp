// Mount points, drive letters and the local folder listing through the API
// of the real executable, with real FUSE mounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "storages/apilocalfile.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace {

using api_test::RunningService;

using cloudapi::testing::fuse_usable;
using cloudapi::testing::MountDir;

class MountApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!api_test::python_grpc_available()) {
            GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
        }
        if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    }
};

TEST_F(MountApi, MountPointsAreAddedMountedUnmountedAndRemovedWithTheirChecks) {
    RunningService service("mount_points");
    service.start();
    MountDir mount(service.beside("mnt") / "drive");
    MountDir drive(service.home() / "drives" / "Q");
    auto run = service.python("mount_points", {{"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A mount point whose config.toml cannot be saved is mounted all the same,
// and the caller hears that it will not come back after a restart.
TEST_F(MountApi, AMountPointThatCannotBeSavedStaysMountedAndSaysSo) {
    RunningService service("mount_unsaved");
    service.start();
    MountDir mount(service.beside("mnt") / "unsaved");
    auto run = service.python("mount_point_unsaved", {{"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// Settings added to config.toml by hand while the service runs survive the
// next mount change; a file that no longer reads is left alone and the
// change is refused.
TEST_F(MountApi, AMountChangeKeepsWhatWasEditedInConfigToml) {
    RunningService service("config_edits_kept");
    service.start();
    MountDir mount(service.beside("mnt") / "kept");
    MountDir other(service.beside("mnt") / "other");
    auto run = service.python("config_edits_kept", {{"MOUNT_DIR", mount.str()}, {"OTHER_DIR", other.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// With a local root, listings stay below it: ".." and links cannot leave it,
// and the paths come back without the root.
TEST_F(MountApi, TheLocalListingStaysBelowTheLocalRoot) {
    RunningService service("local_root");
    const auto root = service.home() / "root";
    std::filesystem::create_directories(root / "inside" / "deeper");
    std::filesystem::create_directories(service.home() / "outside");
    std::filesystem::create_directory_symlink(service.home() / "outside", root / "escape");
    ::setenv("LOCAL_ROOT_PATH", root.c_str(), 1);
    service.start();
    ::unsetenv("LOCAL_ROOT_PATH");
    auto run = service.python("local_root");
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A push client that stops reading is ended without holding up the calls
// that announce events or the other clients. The service buffers little per
// HTTP/2 stream here, so that the stall reaches the push queue soon. On one
// processor (one worker per runtime) every task the broadcast starts for
// the stalled client is dealt to the broadcasting worker itself.
class PushStall : public MountApi, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PushStall, AStalledPushStreamIsEndedAndStallsNoOne) {
    RunningService service("push_stalled");
    ::setenv("TAVRIN_HTTP2_STREAM_SEND_BUFFER_KB", "1", 1);
    service.start(GetParam());
    ::unsetenv("TAVRIN_HTTP2_STREAM_SEND_BUFFER_KB");
    MountDir mount(service.beside("mnt"));
    auto run = service.python("push_stalled", {{"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Processors, PushStall, ::testing::Values(0u, 1u),
                         api_test::processor_count_name);

// Uploads held back by a long delay stay in the queue while the client
// lists and steers them; a push stream follows it all.
TEST_F(MountApi, TheUploadQueueIsListedPausedResumedAndCancelledWhilePushItemsArrive) {
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Rclone);
    server.write_file("big.bin", std::string(3 << 20, 'd'));
    RunningService service("transfer_queue");
    cloudapi::testing::save_webdav_account(service.home(), server);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 600)");
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("transfer_queue", {{"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A finished upload's last row on the push stream has moved its whole file.
TEST_F(MountApi, AFinishedUploadIsPushedWithItsWholeSizeTransferred) {
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Rclone);
    RunningService service("upload_finish_size");
    cloudapi::testing::save_webdav_account(service.home(), server);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("upload_finish_size", {{"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// Copies to another account run as folder-copy tasks; uploads slowed to
// 1 KiB/s keep one running while it is paused, resumed and cancelled.
TEST_F(MountApi, CopyTasksAreListedPausedCancelledRestartedAndCleared) {
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Rclone);
    RunningService service("copy_tasks");
    const auto local_root = service.home() / "local-share";
    cloudapi::testing::write_file(local_root / "tree" / "big.bin", std::string(200000, 'b'));
    cloudapi::testing::write_file(local_root / "tree" / "small.txt", "0123456789");
    std::filesystem::create_directories(local_root / "tree" / "empty");
    cloudapi::testing::write_file(local_root / "small.txt", "0123456789");
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0, "max_upload_speed_kbyps": 1.0)");
    service.start();
    auto run = service.python("copy_tasks");
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A folder copy between two local-folder accounts whose file cannot be read
// (a link that leads out of the source folder): the copy fails for good,
// the task says so, and neither a partial upload nor the source is lost.
TEST_F(MountApi, ACopyTaskWhoseFileCannotBeReadIsReportedFailedAndLeavesNoPartialFile) {
    RunningService service("copy_task_failure");
    const auto local_root = service.home() / "local-share";
    const auto other_root = service.home() / "other-share";
    cloudapi::testing::write_file(service.home() / "outside.txt", "outside\n");
    cloudapi::testing::write_file(local_root / "tree" / "ok.txt", "copied\n");
    std::filesystem::create_directories(other_root);
    std::filesystem::create_symlink(service.home() / "outside.txt", local_root / "escape.txt");
    std::filesystem::create_symlink(service.home() / "outside.txt", local_root / "tree" / "escape.txt");
    cloudapi::testing::save_accounts(
        service.home(), {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"},
                         {std::make_shared<cloudapi::storages::LocalFsAPI>(other_root.string()), "/other"}});
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    auto run = service.python("copy_task_failure", {{"LOCAL_ROOT", local_root.string()},
                                                    {"OTHER_ROOT", other_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A copy from the WebDAV account (apache2) whose source the server refuses
// for a while: the copy fails, and the source is read again, through the
// mount and over /dav, once the server answers again. Reads give up after
// 3 s here, so that each try of the copy ends soon.
TEST_F(MountApi, ACopyWhoseSourceIsRefusedForAWhileLeavesTheSourceReadable) {
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Apache);
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 13) % 251);
    server.write_file("src.bin", content);
    RunningService service("copy_source_refused");
    const auto local_root = service.home() / "local-share";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    ::setenv("READ_FILE_TIMEOUT_SEC", "3", 1);
    service.start();
    ::unsetenv("READ_FILE_TIMEOUT_SEC");
    MountDir mount(service.beside("mnt"));
    auto run = service.python("copy_source_refused", {{"SHARE", server.share().string()},
                                                      {"LOCAL_ROOT", local_root.string()},
                                                      {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A WebDAV file (apache2) that the server refuses to its own readers for a
// while is set corrupted; once the server lists new content for it, it is
// read afresh through the mount and over /dav. Reads give up after 3 s here.
TEST_F(MountApi, AFileSetCorruptedByRefusedReadsReadsAgainOnceItsStorageHoldsNewContent) {
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Apache);
    server.write_file("src.bin", std::string(300000, 'a'));
    RunningService service("own_reads_refused");
    cloudapi::testing::save_webdav_account(service.home(), server);
    ::setenv("READ_FILE_TIMEOUT_SEC", "3", 1);
    service.start();
    ::unsetenv("READ_FILE_TIMEOUT_SEC");
    MountDir mount(service.beside("mnt"));
    auto run = service.python("own_reads_refused", {{"SHARE", server.share().string()},
                                                    {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

}  // namespace
