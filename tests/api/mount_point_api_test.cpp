// Mount points that cannot be mounted, over the API of the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"

namespace api_test {
namespace {

TEST(MountPointApi, AnUnmountablePointIsAddedAndItsReasonListedPushedAndPosted) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("mount-fail-reason");
    service.start();
    const auto bad_point = service.home() / "not-a-folder";
    std::ofstream(bad_point) << "a file where the mount folder would be";
    const auto run = service.python("mount_fail_reason", {{"BAD_POINT", bad_point.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(MountPointApi, TheProtectedPointIsNeitherRemovedUnmountedNorChanged) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("mount-protected");
    const auto protected_point = service.home() / "protected-point";
    const auto other_point = service.home() / "other-point";
    std::ofstream(protected_point) << "not a folder";
    std::ofstream(other_point) << "not a folder";
    ScopedEnv guard("PROTECTED_MOUNTPOINT", protected_point.string());
    service.start();
    const auto run = service.python("protected_mount_point", {{"PROTECTED_POINT", protected_point.string()},
                                                              {"OTHER_POINT", other_point.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
