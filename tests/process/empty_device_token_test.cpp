// An empty "device_token.txt" in the data folder of the real executable: it
// is taken as missing, a new token is written to it and said in the log, and
// clients get in with that token instead of being locked out for good.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/executable_run.hpp"
#include "support/text_files.hpp"

namespace {

namespace fs = std::filesystem;

// The HTTP status curl got for a WebDAV PROPFIND of the share's root with
// `password` as the Basic password.
int dav_status_with(std::uint16_t port, const std::string& password) {
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' -u 'any:" +
                                password + "' http://127.0.0.1:" + std::to_string(port) + "/dav/";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char text[16] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, pipe);
    ::pclose(pipe);
    return got > 0 ? std::atoi(text) : -1;
}

TEST(EmptyDeviceToken, IsReplacedByANewTokenThatOpensTheShare) {
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "empty_device_token";
    fs::remove_all(home);
    const std::uint16_t port = cloudapi::testing::free_tcp_port();
    cloudapi::testing::write_file(home / "config.toml", "[webconfig]\nhttp_port = " + std::to_string(port) + "\n");
    cloudapi::testing::write_file(home / "device_token.txt", "");
    // Warnings on the terminal, so that the replacement is seen.
    cloudapi::testing::write_file(home / "systemsettings.json",
                                  R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, )"
                                  R"("max_process_tasks": 2, "terminal_log_level": "Warn"})");

    cloudapi::testing::ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    const std::string token = cloudapi::testing::read_file(home / "device_token.txt");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(fs::status(home / "device_token.txt").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(dav_status_with(port, token), 207);
    EXPECT_EQ(dav_status_with(port, ""), 401);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_NE(run.output().find((home / "device_token.txt").string() + "\" was empty"), std::string::npos)
        << run.output();
}

}  // namespace
