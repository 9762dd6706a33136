// Backslashes inside names and paths longer than PATH_MAX on a local-folder
// account, through the real executable's API, "/static", "/dav" and a drive
// (tests/api/scripts/name_paths.py): a backslash is part of a name for every
// door, and a path too long for the disk is refused before anything is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "api/api_service.hpp"
#include "storages/apilocalfile.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"

namespace api_test {
namespace {

TEST(NamePaths, BackslashNamesOpenEverywhereAndPathsTooLongAreRefusedBeforeAnythingIsMade) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service("name-paths");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_accounts(
        service.home(), {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"}});
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    cloudapi::testing::MountDir mount(service.beside("mnt"));

    const ScriptRun run =
        service.python("name_paths", {{"DISK", local_root.string()}, {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
