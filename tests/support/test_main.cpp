// Every test binary runs with its own temporary data folder so that no test
// ever touches the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::filesystem::temp_directory_path() /
                ("tavrin-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("TAVRIN_HOME", home.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
