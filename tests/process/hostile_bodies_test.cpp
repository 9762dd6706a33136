// The real serving process against request bodies built to break it: XML
// nested tens of thousands of levels deep, and locks that would hold large
// owners for ever. Each is refused, and the process serves on unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <csignal>

#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::PlainSocket;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine and adds shadow memory, so the resident size
// can grow although nothing is held; the growth limit is not checked in such a build.
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

// The serving child of the supervisor started for `home`.
pid_t serving_child(const fs::path& home) {
    const std::string marker = "TAVRIN_HOME=" + home.string();
    // Entries of /proc that are not processes, or cannot be read, give empty strings here, so they
    // fail the match below and their names never reach stol.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        // Entries in environ end with a NUL. Matching it too keeps a home such as /a/b from
        // matching /a/bc; ends_with covers a last entry without one.
        if (command.find("Start-Service") != std::string::npos &&
            (text.find(marker + '\0') != std::string::npos || text.ends_with(marker)))
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The line reads like "VmRSS:   1234 kB": substr(6) drops the label, stoull skips the blanks
    // and stops before the unit, and 1024 turns kB into bytes. Without such a line the result is
    // 0.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::string nested_elements(std::size_t levels) {
    std::string text;
    // A level takes 5 + 6 = 11 characters, so 13 leaves room to spare and the text is built
    // without reallocation.
    text.reserve(levels * 13);
    for (std::size_t i = 0; i < levels; ++i) text += "<z:a>";
    for (std::size_t i = 0; i < levels; ++i) text += "</z:a>";
    return text;
}

// `owner` goes in as raw XML, not escaped. The root declares the prefix z so that nested_elements
// stays well-formed and only its depth is out of order. The scope is shared, so several locks on
// one path can stand side by side.
std::string lockinfo(const std::string& owner) {
    return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:lockscope><D:shared/>"
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
           owner + "</D:owner></D:lockinfo>";
}

class HostileBodies : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / "hostile_bodies" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home_);
        fs::create_directories(home_ / "www");
        port_ = cloudapi::testing::free_tcp_port();
        // Written before the process starts, which reads its port from here. Guest access is on
        // because exchange sends no credentials.
        std::ofstream(home_ / "config.toml") << "[webconfig]\nhttp_port = " << port_ << "\nwww_root = \""
                                             << (home_ / "www").string() << "\"\nwebdav_enable_guest = true\n";
        std::ofstream(home_ / "www" / "small.txt") << "small";
        run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        pid_ = serving_child(home_);
        // A pid of -1 must not get further: kill(-1, 0) addresses every process and would pass the
        // later check.
        ASSERT_GT(pid_, 0);
    }

    // One request on a connection of its own; the whole answer.
    std::string exchange(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& headers = {}) {
        PlainSocket client(port_);
        // "Connection: close" makes the server's close mark the end of the answer, which
        // closed_within waits for.
        const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 headers + "Content-Type: application/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        EXPECT_TRUE(client.send(head + body));
        EXPECT_TRUE(client.closed_within(std::chrono::seconds(60)));
        return client.received();
    }

    void expect_same_process_serving() {
        // Signal 0 only asks whether the pid exists, which is also true of a dead child not yet
        // reaped; the search in /proc and a real GET cover that case.
        EXPECT_EQ(::kill(pid_, 0), 0) << "the serving process is gone\n" << run_->output();
        EXPECT_EQ(serving_child(home_), pid_) << "the serving process was replaced\n" << run_->output();
        const std::string answer = exchange("GET", "/small.txt", "");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    }

    fs::path home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ExecutableRun> run_;
    pid_t pid_ = -1;
};

TEST_F(HostileBodies, DeeplyNestedXmlIsABadRequest) {
    const std::string deep = nested_elements(40'000);
    const struct {
        const char* method;
        std::string body;
        std::string headers;
    } cases[] = {
        {"PROPFIND", "<D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop>" + deep + "</D:prop></D:propfind>",
         "Depth: 0\r\n"},
        {"PROPPATCH",
         "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>" + deep +
             "</D:prop></D:set></D:propertyupdate>",
         ""},
        {"LOCK", lockinfo(deep), ""},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(c.method, "/dav/", c.body, c.headers);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.method << ": " << answer.substr(0, 200);
        // Checked after each body, so that a crash is put down to the method that caused it.
        expect_same_process_serving();
    }
    // A body of ordinary depth is still read.
    const std::string answer =
        exchange("PROPFIND", "/dav/", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", "Depth: 0\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 207")) << answer.substr(0, 200);
}

TEST_F(HostileBodies, LocksHoldNoLargeOwnersAndNoEndlessTimeOuts) {
    const std::size_t before = resident_bytes(pid_);
    // 200 owners of 800 KiB come to about 156 MiB, while the limit below allows 50 MiB of growth,
    // the size of 64 owners: keeping them would show.
    const std::string owner = "<D:href>" + std::string(800 * 1024, 'o') + "</D:href>";
    for (int i = 0; i < 200; ++i) {
        const std::string answer = exchange("LOCK", "/dav/", lockinfo(owner), "Depth: 0\r\nTimeout: Infinite\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 400")) << i << ": " << answer.substr(0, 300);
    }
    const std::size_t after = resident_bytes(pid_);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(after, before + 50 * 1024 * 1024) << before << " -> " << after;
    }
    std::cout << "resident size before " << before << ", after 200 large-owner locks " << after << "\n";

    // An endless time-out, a number just below 2^32 (4294967296), and a list offering both: each
    // lock is granted, but for an hour at most.
    for (const char* timeout : {"Infinite", "Second-4100000000", "Infinite, Second-4100000000"}) {
        const std::string answer = exchange("LOCK", "/dav/", lockinfo("<D:href>mailto:a@b</D:href>"),
                                            std::string("Depth: 0\r\nTimeout: ") + timeout + "\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << timeout << ": " << answer;
        EXPECT_EQ(answer.find("Infinite"), std::string::npos) << answer;
        const auto at = answer.find("<D:timeout>Second-");
        ASSERT_NE(at, std::string::npos) << answer;
        // 18 is the length of "<D:timeout>Second-" (11 + 7); stoull stops at the "<" after the
        // digits, so "Second-3600</D:timeout>" gives 3600.
        EXPECT_LE(std::stoull(answer.substr(at + 18)), 3600u) << answer;
        // A small owner is still kept and returned, so the refusals above come from its size.
        EXPECT_NE(answer.find("mailto:a@b"), std::string::npos) << answer;
    }
    expect_same_process_serving();
}

}  // namespace
