// Mount points that cannot be mounted, over the API of the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/normal_user.hpp"
#include "support/text_files.hpp"

namespace api_test {
namespace {

// The mount point is a regular file, which cannot carry a mount, so the failure comes about on
// hosts without FUSE too. The script's exit code is the verdict, and its output is printed with
// the service's on failure.
TEST(MountPointApi, AnUnmountablePointIsAddedAndItsReasonListedPushedAndPosted) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("mount-fail-reason");
    service.start();
    const auto bad_point = service.beside("not-a-folder");
    // The unnamed stream is closed at the end of the statement, so the file is on disk before the
    // script names it.
    std::ofstream(bad_point) << "a file where the mount folder would be";
    const auto run = service.python("mount_fail_reason", {{"BAD_POINT", bad_point.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(MountPointApi, TheProtectedPointIsNeitherRemovedUnmountedNorChanged) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("mount-protected");
    const auto protected_point = service.beside("protected-point");
    const auto other_point = service.beside("other-point");
    // Neither point can be mounted, so the two differ only in that the environment variable below
    // names the first.
    std::ofstream(protected_point) << "not a folder";
    std::ofstream(other_point) << "not a folder";
    // Set before start() so that the service process inherits it.
    ScopedEnv guard("PROTECTED_MOUNTPOINT", protected_point.string());
    service.start();
    const auto run = service.python("protected_mount_point", {{"PROTECTED_POINT", protected_point.string()},
                                                              {"OTHER_POINT", other_point.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

// Points given as links, on a way other users may change, or on the
// service's own folders, through AddMountPoint and an auto_mount at start.
TEST(MountPointApi, PointsThatLinksOrOtherUsersCouldRedirectOrThatHideOwnFilesAreRefused) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    const auto user = cloudapi::testing::normal_user();
    // Giving a folder to another user takes root, so the test is skipped without it.
    if (!user) GTEST_SKIP() << "needs root to make a second user";
    const fs::path base = fs::path(std::getenv("TAVRIN_HOME")) / "mount-refusals";
    // Cleared before the service is made, as its folder `data` lies below `base`. Links left by an
    // earlier run would make create_directory_symlink throw.
    fs::remove_all(base);
    const std::string auto_point = (base / "link-to-real").string();
    // The extra text adds an auto_mount entry to the configuration. Its point is a link that is
    // made further down, but still before start(), when auto mounts are tried.
    RunningService service("mount-refusals/data",
                           "\n[[mount_points]]\nname = \"auto\"\nsource_path = \"/\"\nmount_point = \"" +
                               auto_point + "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\n"
                               "local_mount = true\nauto_mount = true\n");
    for (const char* folder : {"real", "real2", "open", "theirs", "outside/files", "cache-db"}) {
        fs::create_directories(base / folder);
    }
    // Three links: to a plain folder for the auto mount, to a second one for other points, and to
    // the service's own data folder.
    fs::create_directory_symlink(base / "real", base / "link-to-real");
    fs::create_directory_symlink(base / "real2", base / "via");
    fs::create_directory_symlink(base / "data", base / "to-data");
    // The mode is set outright because the umask cuts the one create_directories asks for: 0777
    // under umask 022 gives 0755, which other users could not write to.
    ASSERT_EQ(::chmod((base / "open").c_str(), 0777), 0);
    cloudapi::testing::give_to(*user, base / "theirs");
    // The temporary files and the directory cache are placed beside the data folder, so the
    // service's own folders are not all below `data`.
    cloudapi::testing::write_system_settings(
        service.home(), "\"temp_file_location\": \"" + (base / "outside/files").string() +
                            "\", \"dir_cache_persistence_location\": \"" + (base / "cache-db").string() + "\"");
    service.start();
    const auto run = service.python("mount_point_refusals", {{"BASE", base.string()}, {"AUTO_POINT", auto_point}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace api_test
