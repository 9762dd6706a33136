// Writes into a local-folder account that succeed leave no Warn or Error
// line in the log: a line at those levels means something failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/text_files.hpp"

namespace api_test {
namespace {

// The Warn and Error lines of every log file of the data folder.
std::string alarm_lines(const std::filesystem::path& home) {
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "log")) {
        if (!entry.is_regular_file()) continue;
        std::istringstream lines(cloudapi::testing::read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
                found += line + "\n";
            }
        }
    }
    return found;
}

TEST(QuietWrites, WritesIntoALocalFolderLogNoWarningOrError) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("quiet-writes");
    cloudapi::testing::write_file(service.home() / "systemsettings.json",
                                  R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 2, )"
                                  R"("max_process_tasks": 2, "file_log_level": "Info"})");
    const auto local = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "quiet-writes-folder";
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local);
    const bool fuse = cloudapi::testing::fuse_usable();
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    service.start();
    const auto run = service.python("quiet_writes", {{"LOCAL_FOLDER", local.string()},
                                                     {"MOUNT_DIR", fuse ? mount.str() : ""}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
    EXPECT_EQ(alarm_lines(service.home()), "");
}

}  // namespace
}  // namespace api_test
