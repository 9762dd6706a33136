// Edits of files already backed up, over the API of the real executable: a
// local-folder source backed up to a local folder and to an apache2 WebDAV
// share, each kind of edit reaching both under each replace rule, and the
// share catching up by itself after it could not be reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(BackupEdits, EveryKindOfEditReachesBothDestinations) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("backup-edits");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "src/docs");
    for (const char* name : {"append.txt", "inplace.txt", "copied.txt", "saved.txt"}) {
        std::ofstream(local_root / "src/docs" / name) << std::string(5000, 'a') << name;
    }
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("backup_edits", {{"LOCAL_ROOT", local_root.string()},
                                                     {"SHARE", server.share().string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(BackupEdits, ADestinationThatWasUnreachableCatchesUpByItself) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("backup-unreachable");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "src");
    std::ofstream(local_root / "src/a.txt") << "alpha";
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto phase = [&](const char* name) {
        const auto run = service.python("backup_unreachable", {{"LOCAL_ROOT", local_root.string()},
                                                               {"SHARE", server.share().string()},
                                                               {"PHASE", name}});
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.output << "\nservice:\n" << service.run()->output();
        return run.exit_code == 0;
    };
    ASSERT_TRUE(phase("start"));
    server.stop();
    ASSERT_TRUE(phase("away"));
    server.restart();
    phase("back");
}

}  // namespace
}  // namespace api_test
