// Path fields are checked at the edge of the real executable's API.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// Climbing paths are sent by the script to a service with two accounts, one on WebDAV and one on a
// local folder, so that both kinds of storage are there to be named.
TEST(PathChecks, ClimbingPathsAreRefusedByEveryFileHandler) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    RunningService service("path-checks");
    const auto local_root = service.home() / "local-root";
    // Makes `local-root` as well, which must exist first: an ofstream creates no folders and would
    // fail without a word.
    std::filesystem::create_directories(local_root / "sub");
    std::ofstream(local_root / "a.txt") << "alpha";
    std::ofstream(local_root / "b.txt") << "beta";
    // Saved before start(), so that the service comes up with both accounts.
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("path_checks", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
