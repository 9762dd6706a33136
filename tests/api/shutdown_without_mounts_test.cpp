// A shutdown with nothing mounted, seen from outside the real executable:
// the unmount step still reports to the mount-point notifier and says so in
// the log, and an empty list of unmounts reaches no webhook target.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/api_service.hpp"
#include "support/text_files.hpp"

namespace api_test {
namespace {

// Every log file of the data folder, one after another.
std::string log_text(const std::filesystem::path& home) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "log")) {
        if (entry.is_regular_file()) text += cloudapi::testing::read_file(entry.path());
    }
    return text;
}

TEST(ShutdownWithoutMounts, LogsTheWebhookWaitAndSendsNoMountRequest) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("shutdown-without-mounts");
    // The log file takes information lines.
    cloudapi::testing::write_file(service.home() / "systemsettings.json",
                                  R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 4, "max_process_tasks": 4, "file_log_level": "Info"})");
    service.start();
    const auto run = service.python("shutdown_without_mounts");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.run()->wait_exit(), 0) << service.run()->output();
    const std::string log = log_text(service.home());
    const auto wait_line =
        log.find("all mountpoints unmounted, wait for webhook to complete for 1000ms");
    ASSERT_NE(wait_line, std::string::npos) << log;
    EXPECT_LT(wait_line, log.find("system disposed, bye bye!")) << log;
}

}  // namespace
}  // namespace api_test
