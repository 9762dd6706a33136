// A local-folder account on a small file system of its own, through the
// running service's drive and /dav: a full disk and a folder that is not
// empty keep their errors (ENOSPC and 507, ENOTEMPTY); PUT bodies filling
// the disk of the temporary folder answer 507 and replace nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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

// A tmpfs of `options` at `folder` while the object lives.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const std::string& options) : folder_(folder) {
        std::filesystem::create_directories(folder);
        // The quotes keep a path with spaces as one argument. Errors of mount are dropped because
        // the outcome is read from its exit status and a test skips on failure.
        const std::string command = "mount -t tmpfs -o " + options + " tmpfs '" + folder.string() + "' 2>/dev/null";
        // The user is checked first, so without root no mount is tried and `mounted_` stays false.
        mounted_ = ::geteuid() == 0 && std::system(command.c_str()) == 0;
    }
    ~SmallDisk() {
        // Only a mount made here is undone. The lazy form detaches the folder at once even if
        // something still holds a file in it open, where a plain umount would fail as busy.
        if (mounted_) (void)std::system(("umount -l '" + folder_.string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

TEST(FullDisk, ADiskWithoutRoomAndAFolderNotEmptyKeepTheirErrors) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
    if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service("full_disk");
    const auto root = service.home() / "small";
    // Two limits, so the disk can run out of bytes (1 MiB) or of inodes (64, folders counted too).
    // Only the account's folder is this small: the rest of the service's home lies outside the
    // mount.
    SmallDisk disk(root, "size=1m,nr_inodes=64");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    // Saved before the start, which is when accounts are restored, and after the mount, so that
    // the service finds the tmpfs and not the plain folder beneath it.
    cloudapi::testing::save_accounts(service.home(),
                                     {{std::make_shared<cloudapi::storages::LocalFsAPI>(root.string()), "/local"}});
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("full_disk", {{"LOCAL_ROOT", root.string()}, {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    // Stopped while both mounts still stand; they then go in reverse order, the drive's folder
    // before the disk.
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

TEST(FullDisk, APutWhoseBodyFillsTheDiskAnswers507AndKeepsTheOldFile) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
    if (std::system("command -v nghttp >/dev/null") != 0) GTEST_SKIP() << "nghttp (nghttp2-client) is missing";
    RunningService service("full_disk_put");
    const auto temp = service.home() / "small-temp";
    // Here the temporary folder is the small one, while the account's folder below stays on the
    // home's own disk, so running out of room concerns the body being received and not its
    // destination.
    SmallDisk disk(temp, "size=2m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const auto root = service.home() / "local";
    std::filesystem::create_directories(root);
    cloudapi::testing::save_accounts(service.home(),
                                     {{std::make_shared<cloudapi::storages::LocalFsAPI>(root.string()), "/local"}});
    cloudapi::testing::write_system_settings(service.home(), "\"temp_file_location\": \"" + temp.string() + "\"");
    service.start();
    auto run = service.python("full_disk_put", {{"LOCAL_ROOT", root.string()}, {"TEMP", temp.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

}  // namespace
