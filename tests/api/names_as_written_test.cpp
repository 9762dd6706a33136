// Names as they are written, through every front door of the real
// executable (the drive, /dav, the API) into a local-folder account and a
// WebDAV account on apache2, and through rclone and rsync run twice.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::MountDir;
using cloudapi::testing::WebDavTestServer;
using cloudapi::testing::fuse_usable;

TEST(NamesAsWritten, EachNameIsListedAsWrittenOrRefusedAndSyncsSettle) {
    if (!python_grpc_available()) GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
    if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("names_as_written");
    const auto local_root = service.home() / "local-root";
    const auto work = service.home() / "work";
    std::filesystem::create_directories(local_root);
    std::filesystem::create_directories(work);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("names_as_written", {{"SHARE", server.share().string()},
                                                   {"LOCAL_ROOT", local_root.string()},
                                                   {"MOUNT_DIR", mount.str()},
                                                   {"WORK_DIR", work.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

}  // namespace
}  // namespace api_test
