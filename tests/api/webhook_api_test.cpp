// Webhook files managed over the API of the real executable, and the
// requests its file changes send to a local HTTP sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <csignal>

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

// Deep texts over the API and on disk, a deep body template, and a receiver
// that redirects elsewhere: the service stays up and keeps the file's
// headers on its own origin.
TEST(WebhookApi, DeepTextsAndRedirectsElsewhere) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("webhook-hostile");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    std::filesystem::create_directories(service.home() / "webhooks");
    {
        std::ofstream deep(service.home() / "webhooks" / "deep-on-disk.toml");
        deep << "x = " << std::string(1'000'000, '[') << std::string(1'000'000, ']') << "\n";
    }
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("webhook_hostile");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(::kill(service.run()->pid(), 0), 0) << service.run()->output();
}

TEST(WebhookApi, MountAndShutdownUnmountReachTheMountWatcher) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service("webhook-mounts");
    service.start();
    const auto mount = service.beside("mnt") / "drive";
    std::filesystem::create_directories(mount);
    const auto run = service.python("webhook_mounts", {{"MOUNT_DIR", mount.string()}});
    (void)std::system(("fusermount3 -u -z '" + mount.string() + "' 2>/dev/null").c_str());
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
