// The ports tests start their servers on: never the same one for two test
// processes running side by side, and never one the kernel may number a
// socket with by itself meanwhile.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <vector>

#include "support/reserved_ports.hpp"

namespace reserved_ports_selftest {
namespace {

using cloudapi::testing::free_tcp_port;

TEST(ReservedPorts, LieOutsideTheKernelsOwnRange) {
    unsigned low = 0;
    unsigned high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, low);
    for (int i = 0; i < 20; ++i) {
        const unsigned port = free_tcp_port();
        EXPECT_TRUE(port < low || port > high) << port << " lies in " << low << "-" << high;
    }
}

TEST(ReservedPorts, ParallelProcessesNeverShareOne) {
    // The parent holds some first, as a test process that started its
    // servers before others began.
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 10; ++i) seen.insert(free_tcp_port());
    constexpr int kProcesses = 8;
    constexpr int kPortsEach = 40;
    int ports_out[2];
    int hold[2];
    ASSERT_EQ(::pipe(ports_out), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ports_out[0]);
            ::close(hold[1]);
            std::uint16_t ports[kPortsEach];
            for (auto& port : ports) port = free_tcp_port();
            const bool sent = ::write(ports_out[1], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
            // Keeps its ports until every process has taken its own.
            char end;
            (void)::read(hold[0], &end, 1);
            ::_exit(sent ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(ports_out[1]);
    ::close(hold[0]);
    std::size_t taken = 0;
    std::uint16_t port = 0;
    while (::read(ports_out[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
        ++taken;
        EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
        if (taken == static_cast<std::size_t>(kProcesses * kPortsEach)) break;
    }
    ::close(hold[1]);
    ::close(ports_out[0]);
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(taken, static_cast<std::size_t>(kProcesses * kPortsEach));
}

}  // namespace
}  // namespace reserved_ports_selftest
