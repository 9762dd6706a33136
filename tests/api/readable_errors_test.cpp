// The errors a new user meets first, through the real executable started
// without a local root: see tests/api/scripts/readable_errors.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(ReadableErrors, WrongPasswordsFilesAndMissingFoldersAreToldPlainly) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer dav(WebDavTestServer::Kind::Apache);
    RunningService service("readable-errors");
    // Beside the data folder, not in it: an account's own folder.
    const auto base = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "readable-base";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "docs");
    std::ofstream(base / "plain.txt") << "a file, not a folder";
    std::ofstream(base / "docs" / "a.txt") << "alpha";
    service.start();

    const auto run = service.python("readable_errors", {{"BASE", base.string()},
                                                         {"DAV_URL", dav.url()},
                                                         {"DAV_USER", dav.user()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
