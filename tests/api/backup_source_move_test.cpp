// A backup whose source folder is renamed through the WebDAV share of the
// real executable: the destination's content is never deleted for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// The number of processors the service may use; 0: all of the test's. On
// one processor every runtime has one worker, so a task is always dealt to
// the worker that spawns it (the backup manager starts its walks while it
// holds the backup table).
class BackupSourceMove : public ::testing::TestWithParam<unsigned> {};

TEST_P(BackupSourceMove, RenamingTheSourceLeavesTheDestination) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("backup-source-move");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "src");
    std::ofstream(local_root / "src/a.txt") << "alpha";
    std::ofstream(local_root / "src/b.txt") << "beta";
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start(GetParam());

    const auto run = service.python("backup_source_move", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Processors, BackupSourceMove, ::testing::Values(0u, 1u),
                         processor_count_name);

}  // namespace
}  // namespace api_test
