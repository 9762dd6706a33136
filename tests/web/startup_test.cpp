// The serving process with its web front: a listener that cannot bind is
// reported and serving goes on; with no listener bound the process ends with
// exit code 126 before its initialisation starts, and a supervisor that sees
// that happen once more than it may restart for ends with 126 too.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/executable_run.hpp"
#include "web_support.hpp"

namespace {

namespace fs = std::filesystem;

// A listening socket on the wildcard address of one family.
class HeldPort {
public:
    HeldPort(int family, std::uint16_t port) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (family == AF_INET6) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_any;
            addr.sin6_port = htons(port);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            addr.sin_port = htons(port);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot hold the port");
        }
    }
    ~HeldPort() { ::close(fd_); }

private:
    int fd_ = -1;
};

// The serving process alone (no supervisor).
class ServingProcess : public cloudapi::testing::ExecutableRun {
public:
    explicit ServingProcess(const fs::path& home) : ExecutableRun(home, {"Start-Service", "1"}) {}
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test::fresh_dir(std::string("startup-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        port_ = test::free_port();
        test::write_file(home_ / "config.toml",
                         "[webconfig]\nhttp_port = " + std::to_string(port_) + "\n");
        // Warnings on the terminal, so that the listener reports show.
        test::write_file(home_ / "systemsettings.json",
                         R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, )"
                         R"("max_process_tasks": 2, "terminal_log_level": "Warn"})");
    }
    fs::path home_;
    std::uint16_t port_ = 0;
};

TEST_F(StartupTest, NoListenerLeftEndsTheProcessWith126) {
    HeldPort v6(AF_INET6, port_);
    HeldPort v4(AF_INET, port_);
    ServingProcess process(home_);
    EXPECT_EQ(process.wait_exit(), 126);
    const auto& out = process.output();
    auto port = std::to_string(port_);
    // Neither address was bound, so neither is announced.
    EXPECT_EQ(out.find("http server is listening on"), std::string::npos) << out;
    auto exit_line = out.find("http server cannot start, exit!");
    ASSERT_NE(exit_line, std::string::npos) << out;
    // The last line says which addresses failed and why, at any log level.
    const std::string last = out.substr(exit_line, out.find('\n', exit_line) - exit_line);
    EXPECT_NE(last.find("[::]:" + port + ": Address already in use"), std::string::npos) << last;
    EXPECT_NE(last.find("0.0.0.0:" + port + ": Address already in use"), std::string::npos) << last;
    // Nothing was started before the process gave up.
    EXPECT_EQ(out.find("system initializ"), std::string::npos) << out;
    EXPECT_EQ(out.find("system shutdown!"), std::string::npos) << out;
}

TEST_F(StartupTest, OneListenerLeftKeepsServing) {
    HeldPort v4(AF_INET, port_);
    ServingProcess process(home_);
    ASSERT_TRUE(process.wait_for_output("http server error ")) << process.output();
    ASSERT_TRUE(process.wait_for_output("system initialized!")) << process.output();
    auto frame = "@" + test::empty_grpc_frame_file().string();
    auto answer = test::curl({"-g", "--http2-prior-knowledge", "-X", "POST", "-H",
                              "content-type: application/grpc", "--data-binary", frame,
                              "http://[::1]:" + std::to_string(port_) + "/tavrin.TavrinFileSrv/GetToken"});
    // GetToken of a device without a sign-in: answered by its handler.
    EXPECT_EQ(answer.header("grpc-status"), "13");
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0);
    EXPECT_EQ(process.output().find("http server cannot start"), std::string::npos);
}

// At the default log levels the terminal tells every listener: the one that
// failed (a client of 127.0.0.1 would reach the other program) and those
// that serve HTTPS.
TEST_F(StartupTest, EveryListenerIsToldOnTheTerminalAtTheDefaultLogLevel) {
    fs::remove(home_ / "systemsettings.json");
    const auto pem = test::make_test_pem();
    test::write_file(home_ / "cert.pem", pem.cert);
    test::write_file(home_ / "key.pem", pem.key_pkcs8);
    const auto https_port = std::to_string(test::free_port());
    test::write_file(home_ / "config.toml",
                     "[webconfig]\nhttp_port = " + std::to_string(port_) + "\nhttps_port = " + https_port +
                         "\ncert_file = \"" + (home_ / "cert.pem").string() + "\"\nkey_file = \"" +
                         (home_ / "key.pem").string() + "\"\n");
    HeldPort v4(AF_INET, port_);
    ServingProcess process(home_);
    ASSERT_TRUE(process.wait_for_output("system initialized!")) << process.output();
    const auto& out = process.output();
    const auto port = std::to_string(port_);
    const auto failed = out.find("http server cannot listen on 0.0.0.0:" + port + ": ");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.substr(failed, out.find('\n', failed) - failed).find("Address already in use"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("http server is listening on [::]:" + port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("https server is listening on 0.0.0.0:" + https_port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("https server is listening on [::]:" + https_port + "\n"), std::string::npos) << out;
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0);
}

// The supervisor restarts a serving process that cannot listen four times,
// then gives up with 126, which a script or a service unit sees as a failure.
TEST_F(StartupTest, SupervisorThatGivesUpEndsWith126) {
    HeldPort v6(AF_INET6, port_);
    HeldPort v4(AF_INET, port_);
    cloudapi::testing::ExecutableRun supervisor(home_, {});
    EXPECT_EQ(supervisor.wait_exit(), 126) << supervisor.output();
    const auto& out = supervisor.output();
    std::size_t starts = 0;
    for (auto at = out.find("welcome to tavrin"); at != std::string::npos;
         at = out.find("welcome to tavrin", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 5u) << out;
    EXPECT_NE(out.find("Error: the serving process ended with exit code 126"), std::string::npos) << out;
}

}  // namespace
