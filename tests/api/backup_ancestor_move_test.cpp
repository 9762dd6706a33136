// A folder above a backup's source renamed through the WebDAV share of the
// real executable: the backup reports its source gone, and its destination
// keeps its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

TEST(BackupAncestorMove, RenamingAFolderAboveTheSourceIsTheSourceVanishing) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Rclone);
    RunningService service("backup-ancestor-move");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "up" / "src");
    std::ofstream(local_root / "up" / "src" / "a.txt") << "alpha";
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("backup_ancestor_move", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
