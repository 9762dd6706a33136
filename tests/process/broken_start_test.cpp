// The real executable with a broken data folder, a peer that leaves in the
// middle of a file, a port taken by someone else and a supervisor killed
// outright: the service says what is wrong, keeps serving where it can and
// never loops without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/executable_run.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Everything the log folder holds, all files joined.
std::string read_logs(const fs::path& home) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "log", ec)) all += read_text(entry.path());
    return all;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The status line of a HEAD request, or empty when the service does not answer.
std::string head_status(std::uint16_t port, const std::string& path) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    const std::string request = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The children of `pid`, from every thread of it.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::istringstream list(read_text(task.path() / "children"));
        pid_t child = 0;
        while (list >> child) children.push_back(child);
    }
    return children;
}

bool wait_until(const auto& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class BrokenStart : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / "broken_start" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home_);
        fs::create_directories(home_ / "www");
        port_ = cloudapi::testing::free_tcp_port();
        write_config(home_ / "config.toml");
    }
    void write_config(const fs::path& path) const {
        std::ofstream(path) << "[webconfig]\nhttp_port = " << port_ << "\nwww_root = \""
                            << (home_ / "www").string() << "\"\n";
    }

    fs::path home_;
    std::uint16_t port_ = 0;
};

TEST_F(BrokenStart, PeerLeavingInTheMiddleOfAFileEndsOnlyItsConnection) {
    std::ofstream(home_ / "www" / "big.bin") << std::string(4 * 1024 * 1024, 'x');
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    for (int i = 0; i < 3; ++i) {
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        char first = 0;
        ASSERT_EQ(::recv(fd, &first, 1, 0), 1);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(alive(run.pid())) << run.output();
    EXPECT_EQ(head_status(port_, "/big.bin"), "HTTP/1.1 200 OK");
}

// A damaged settings file is set aside and the service starts on the
// defaults; its text (which a log route would serve) is not logged.
TEST_F(BrokenStart, DamagedSettingsFileIsSetAsideAndTheServiceStarts) {
    const std::string damaged = R"({"dir_cache_ttl_secs": 1, "dir_cache_ttl_secs": 2, "marker": "do-not-log-me"})";
    std::ofstream(home_ / "systemsettings.json") << damaged;
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    EXPECT_EQ(read_text(home_ / "systemsettings.json.bad"), damaged);
    EXPECT_NE(read_text(home_ / "systemsettings.json").find("\"max_process_tasks\""), std::string::npos);
    const std::string logs = read_logs(home_);
    for (const auto* text : {&run.output(), &logs}) {
        EXPECT_NE(text->find("system settings file " + (home_ / "systemsettings.json").string() +
                             " is damaged"),
                  std::string::npos)
            << *text;
        EXPECT_EQ(text->find("do-not-log-me"), std::string::npos) << *text;
    }
    EXPECT_EQ(head_status(port_, "/"), "HTTP/1.1 404 Not Found");
}

// A folder where the configuration file should be: set aside as any
// unreadable file, the defaults written in its place, and said.
TEST_F(BrokenStart, FolderInPlaceOfTheConfigFileIsSetAsideAndSaid) {
    fs::remove(home_ / "config.toml");
    fs::create_directories(home_ / "config.toml");
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    EXPECT_NE(run.output().find("error loading config " + (home_ / "config.toml").string()),
              std::string::npos)
        << run.output();
    EXPECT_TRUE(fs::is_directory(home_ / "config.toml.bad"));
    EXPECT_TRUE(fs::is_regular_file(home_ / "config.toml"));
}

// A settings file nested too deep for the TOML parser is one more damaged
// file: set aside, the defaults written in its place, no crash loop.
TEST_F(BrokenStart, DeeplyNestedConfigFileIsSetAside) {
    const std::string deep = "x = " + std::string(10'000, '[') + std::string(10'000, ']') + "\n";
    std::ofstream(home_ / "config.toml") << deep;
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    EXPECT_NE(run.output().find("error loading config " + (home_ / "config.toml").string()), std::string::npos)
        << run.output();
    EXPECT_EQ(read_text(home_ / "config.toml.bad"), deep);
    EXPECT_NE(read_text(home_ / "config.toml").find("[webconfig]"), std::string::npos);
    EXPECT_EQ(run.output().find("welcome to tavrin"), run.output().rfind("welcome to tavrin")) << run.output();
}

// A settings file that cannot be read is an error named on the terminal and
// in the log, retried by the same process, never a crash.
TEST_F(BrokenStart, UnreadableSettingsFileIsReportedAndRetriedWithoutACrash) {
    fs::create_directories(home_ / "systemsettings.json");
    ExecutableRun run(home_, {});
    const std::string report = "initialize system error Io(";
    ASSERT_TRUE(run.wait_for_output(report)) << run.output();
    ASSERT_TRUE(run.wait_for_output(report, run.output().find(report) + 1)) << run.output();
    EXPECT_NE(run.output().find((home_ / "systemsettings.json").string()), std::string::npos);
    EXPECT_NE(read_logs(home_).find(report), std::string::npos);
    EXPECT_EQ(run.output().find("welcome to tavrin"), run.output().rfind("welcome to tavrin"))
        << run.output();
    run.ctrl_c();
    EXPECT_EQ(run.wait_exit(), 0);
}

// Why a serving process could not start reaches the supervisor's standard
// error.
TEST_F(BrokenStart, StartFailureIsShownBeforeTheRestart) {
    std::ofstream(home_ / "log") << "a file where the log folder belongs";
    ExecutableRun run(home_, {});
    ASSERT_TRUE(run.wait_for_output("Error: ")) << run.output();
    // The rest of the line may still be on its way.
    ASSERT_TRUE(run.wait_for_output("\n", run.output().find("Error: "))) << run.output();
    const std::string error_line = run.output().substr(run.output().find("Error: "));
    EXPECT_NE(error_line.substr(0, error_line.find('\n')).find("log"), std::string::npos)
        << run.output();
    run.ctrl_c();
    EXPECT_EQ(run.wait_exit(), 0);
}

TEST_F(BrokenStart, ServingProcessEndsWithItsKilledSupervisorAndTheNextStartServes) {
    std::vector<pid_t> serving;
    {
        ExecutableRun run(home_, {});
        ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
        serving = children_of(run.pid());
        ASSERT_EQ(serving.size(), 1u);
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait_exit(), 128 + SIGKILL);
    }
    EXPECT_TRUE(wait_until([&] { return !alive(serving.front()); }));

    ExecutableRun next(home_, {});
    ASSERT_TRUE(next.wait_for_output("system initialized!")) << next.output();
    EXPECT_NE(next.output().find("http server is listening on 0.0.0.0:" + std::to_string(port_)),
              std::string::npos)
        << next.output();
    EXPECT_EQ(next.output().find("cannot start"), std::string::npos) << next.output();
    next.ctrl_c();
    EXPECT_EQ(next.wait_exit(), 0);
}

// "Listening" is said only of an address that was bound.
TEST_F(BrokenStart, PortTakenOnOneAddressIsNotAnnouncedThere) {
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    ::close(taken);
    const std::string port = std::to_string(port_);
    EXPECT_NE(run.output().find("http server is listening on [::]:" + port), std::string::npos)
        << run.output();
    EXPECT_EQ(run.output().find("http server is listening on 0.0.0.0:" + port), std::string::npos)
        << run.output();
}

}  // namespace
