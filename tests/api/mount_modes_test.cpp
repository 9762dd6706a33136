// The mode a mount's `permissions` give the files of a drive, through the
// running service and a real mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "storages/apilocalfile.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"

namespace {

using api_test::RunningService;
using cloudapi::testing::fuse_usable;
using cloudapi::testing::MountDir;

class MountModes : public ::testing::TestWithParam<const char*> {};

// 0777 shows files that can be run (a script on the drive runs); a mode
// without x bits is shown as given. The file itself is open to all on disk,
// so the mount's mode is the stricter one.
TEST_P(MountModes, FilesShowTheMountsPermissionsAsGiven) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
    if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service(std::string("mount_modes_") + GetParam());
    const auto root = service.home() / "root";
    std::filesystem::create_directories(root);
    cloudapi::testing::write_file(root / "run.sh", "#!/bin/sh\necho ran\n");
    std::filesystem::permissions(root / "run.sh", std::filesystem::perms::all);
    cloudapi::testing::save_accounts(service.home(),
                                     {{std::make_shared<cloudapi::storages::LocalFsAPI>(root.string()), "/local"}});
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("mount_modes", {{"MOUNT_DIR", mount.str()}, {"PERMISSIONS", GetParam()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Modes, MountModes, ::testing::Values("0777", "0640"));

}  // namespace
