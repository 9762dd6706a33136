// A locked encrypted folder through the real executable, on a local-folder
// account and an apache2 WebDAV account: rename, mv of a folder, mkdir -p,
// /dav MOVE and MKCOL, MoveFile, CopyFile, CreateFolder and backups into it
// and onto its plain name are refused and store nothing in the clear; its
// plain name unlocks it, also after a restart; names whose sealed form is
// too long are refused at create and rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(LockedFolderRefusals, NothingEntersALockedFolderOrTakesItsPlainNameByAnyWayIn) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("locked-folder-refusals");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    const auto phase = [&](const char* name) {
        cloudapi::testing::MountDir mount(service.beside("mnt"));
        const ScriptRun run = service.python("locked_folder_refusals", {{"SHARE", server.share().string()},
                                                                       {"LOCAL_ROOT", local_root.string()},
                                                                       {"MOUNT_DIR", mount.str()},
                                                                       {"PHASE", name}});
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.output << "\nservice:\n" << service.run()->output();
        return run.exit_code == 0;
    };
    ASSERT_TRUE(phase("locked"));
    service.stop();
    service.start();
    phase("restarted");
}

}  // namespace
}  // namespace api_test
