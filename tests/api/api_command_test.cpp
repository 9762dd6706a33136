// scripts/tavrin-api, the command that calls any API method, against the
// real executable: its replies, its exit codes and messages for statuses,
// wrong requests and missing packages, and its bounded waits.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_service.hpp"

namespace api_test::api_command {
namespace {

TEST(ApiCommand, RepliesStatusesWrongRequestsMissingPackagesAndTimeOuts) {
    ASSERT_TRUE(python_grpc_available())
        << "python3-grpcio, python3-protobuf or protoc is missing (scripts/install-deps test installs them)";
    RunningService service("api-command");
    const fs::path local_folder = service.home().parent_path() / "api-command-local";
    fs::remove_all(local_folder);
    fs::create_directories(local_folder);
    service.start();
    const auto run = service.python("api_command", {{"LOCAL_FOLDER", local_folder.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    // The script's last call was RestartService; alone, the serving
    // process ends with the code that asks its supervisor for a new one.
    EXPECT_EQ(service.run()->wait_exit(), 127) << service.run()->output();
    fs::remove_all(local_folder);
}

}  // namespace
}  // namespace api_test::api_command
