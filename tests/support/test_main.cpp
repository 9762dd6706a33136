// Every test binary runs with its own temporary data folder so that no test
// ever touches the user's, and no test's downloads outlive it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "support/left_downloads.hpp"
#include "storages/file_tree_links.hpp"

namespace {

// Ends the downloads a test left running before the next test starts (and
// perhaps installs a manual clock they would sleep on).
class DownloadsEndWithTheirTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (const std::size_t left = cloudapi::testing::stop_left_downloads(); left != 0) {
            std::fprintf(stderr, "%s.%s: %zu download threads still run 30 s after the test\n",
                         test.test_suite_name(), test.name(), left);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As the service does at start-up: the file tree calls the transfers.
    cloudapi::storages::link_file_tree();
    ::testing::UnitTest::GetInstance()->listeners().Append(new DownloadsEndWithTheirTest);
    auto home = std::filesystem::temp_directory_path() /
                ("tavrin-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("TAVRIN_HOME", home.c_str(), 1);
    // What a test or a script it starts makes in the temporary folder and
    // forgets goes with this folder.
    ::setenv("TMPDIR", home.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    // Work a test left running (the upload queue writing its records, a
    // copy settling) may still add a file while the folder goes, and the
    // removal then stops at that file's folder: it goes again until it is
    // gone, for a few seconds at most.
    for (const auto& folder : {home, std::filesystem::path(home.string() + "-mounts")}) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            if (!std::filesystem::exists(folder, ec)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return rc;
}
