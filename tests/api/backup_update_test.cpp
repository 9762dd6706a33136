// A backup update that fails leaves the backup as it was, over the API of
// the real executable with a local-folder account as source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(BackupUpdate, AFailedSourceLookupChangesNothing) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("backup-update");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "src");
    std::ofstream(local_root / "src/a.txt") << "alpha";
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("backup_update_refused", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
