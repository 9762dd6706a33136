// The real serving process with its standard output on a pipe that nobody
// reads, as a terminal stopped with Ctrl-S, a pager left at a page or a
// supervisor that does not drain: with every event on the terminal, far more
// lines than the pipe holds are logged, and every request is still
// answered; asked to stop, the process ends while the pipe is still full.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr int kRequests = 600;

// The state letter of /proc/<pid>/stat ('Z' once the process has ended and
// waits to be reaped); '?' when there is no such process.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::string exchange(std::uint16_t port, const std::string& request) {
    PlainSocket client(port);
    EXPECT_TRUE(client.send(request));
    EXPECT_TRUE(client.closed_within(60s)) << request;
    return client.received();
}

TEST(StalledTerminal, RequestsAreAnsweredAndTheProcessEndsWhileNobodyReadsItsOutput) {
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "stalled_terminal";
    fs::remove_all(home);
    fs::create_directories(home / "www");
    const std::uint16_t port = cloudapi::testing::free_tcp_port();
    std::ofstream(home / "config.toml") << "[webconfig]\nhttp_port = " << port << "\nwww_root = \""
                                        << (home / "www").string() << "\"\nwebdav_enable_guest = true\n";
    std::ofstream(home / "www" / "small.txt") << "small";
    std::ofstream(home / "systemsettings.json") << R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, )"
                                                   R"("max_process_tasks": 2, "terminal_log_level": "Debug"})";
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();

    // From here on the output is not read.
    const std::string get = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string propfind = "PROPFIND /dav/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Depth: 1\r\nContent-Length: 0\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        const bool listing = i % 4 == 3;
        const std::string answer = exchange(port, listing ? propfind : get);
        const bool right = listing ? answer.starts_with("HTTP/1.1 207") : answer.starts_with("HTTP/1.1 200");
        if (!right) {
            ADD_FAILURE() << "request " << i << ": " << answer.substr(0, 200);
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, kRequests);

    run.signal(SIGTERM);
    char state = process_state(run.pid());
    for (int waited = 0; state != 'Z' && state != '?' && waited < 1200; ++waited) {
        std::this_thread::sleep_for(100ms);
        state = process_state(run.pid());
    }
    EXPECT_EQ(state, 'Z') << "the process did not end with its output unread";
    EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace
