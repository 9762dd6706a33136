// Searches, locks and unlocks in local folders hide nothing, and a search
// that fails leaves no folder behind, through the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// Runs the real executable against an rclone WebDAV server, with a local folder as a second
// account in the first test, and leaves the checks to Python scripts whose exit code decides the
// result. The fixture skips its tests when the Python gRPC tools are missing. Accounts and files
// are put in place before the service starts.
class LocalFolderViews : public ::testing::Test {
protected:
    void SetUp() override {
        if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    }
};

TEST_F(LocalFolderViews, SearchLockAndUnlockHideNoSiblingOverTheApiDavAndAMount) {
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("local-folder-views");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "sub");
    std::filesystem::create_directories(local_root / "enc");
    for (const char* name : {"sub/c.txt", "sub/d.txt", "enc/e1.txt", "enc/e2.txt"}) {
        std::ofstream(local_root / name) << name;
    }
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();
    // Without usable FUSE this stays empty and MOUNT_DIR is left out of the script's environment,
    // but the script still runs. Being declared after the service, the mount folder is destroyed
    // before it.
    std::optional<cloudapi::testing::MountDir> mount;
    std::map<std::string, std::string> env{{"LOCAL_ROOT", local_root.string()}};
    if (cloudapi::testing::fuse_usable()) {
        mount.emplace(service.beside("mnt"));
        env["MOUNT_DIR"] = mount->str();
    }
    const auto run = service.python("local_folder_views", env);
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST_F(LocalFolderViews, ARefusedSearchLeavesNoSearchFolder) {
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    // Gives the account one file before the service first looks at it.
    server.write_file("kept.txt", "k");
    RunningService service("search-refused");
    cloudapi::testing::save_webdav_account(service.home(), server);
    service.start();
    const auto run = service.python("search_refused");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
