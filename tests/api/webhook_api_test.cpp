// Webhook files managed over the API of the real executable, and the
// requests its file changes send to a local HTTP sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(WebhookApi, FilesOverTheApiAndRequestsForChanges) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("webhooks");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("webhooks");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(WebhookApi, MountAndShutdownUnmountReachTheMountWatcher) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service("webhook-mounts");
    service.start();
    const auto mount = service.home() / "mnt" / "drive";
    std::filesystem::create_directories(mount);
    const auto run = service.python("webhook_mounts", {{"MOUNT_DIR", mount.string()}});
    (void)std::system(("fusermount3 -u -z '" + mount.string() + "' 2>/dev/null").c_str());
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
