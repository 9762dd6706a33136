// Another local user on the loopback interface: the service's file and log
// routes serve its own user (and root) without a token, but a process of any
// other user, run here with curl as "nobody", needs one as a remote client
// does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/executable_run.hpp"
#include "support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::shell_with_timeout;

// The HTTP status curl got for `url`, run as `user` ("" for this process's
// own user).
std::string status_for(const std::string& user, const std::string& url) {
    const std::string as = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    const auto [code, out] =
        shell_with_timeout(as + "curl -s -o /dev/null -w '%{http_code}' '" + url + "' 2>/dev/null");
    return out;
}

TEST(OtherLocalUsers, NeedATokenForTheLogRoute) {
    if (::geteuid() != 0) GTEST_SKIP() << "running curl as another user needs root";
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "other_users";
    fs::remove_all(home);
    fs::create_directories(home);
    const auto port = cloudapi::testing::free_tcp_port();
    std::ofstream(home / "config.toml") << "[webconfig]\nhttp_port = " << port << "\n";
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();

    std::string log_name;
    for (const auto& entry : fs::directory_iterator(home / "log")) {
        if (entry.is_regular_file()) log_name = entry.path().filename().string();
    }
    ASSERT_FALSE(log_name.empty());
    std::string token;
    std::ifstream(home / "device_token.txt") >> token;
    ASSERT_FALSE(token.empty());

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/log/" + log_name;
    const std::string nobody = "65534";
    EXPECT_EQ(status_for("", url), "200") << "the service's own user";
    EXPECT_EQ(status_for(nobody, url), "401") << "another user without a token";
    EXPECT_EQ(status_for(nobody, url + "?token=" + token), "200") << "another user with the token";
    EXPECT_EQ(status_for(nobody, "http://[::1]:" + std::to_string(port) + "/log/" + log_name), "401")
        << "another user over IPv6";
}

}  // namespace
