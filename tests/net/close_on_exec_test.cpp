// The port's sockets are close-on-exec: neither the listener nor an
// accepted connection adds a socket a started program would inherit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "net/net_support.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {
namespace {

// Sockets of this process that an exec would hand on.
int inheritable_sockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || !target.string().starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
    }
    return count;
}

TEST(CloseOnExec, TheListenerAndItsConnectionsAreNotInherited) {
    const int before = inheritable_sockets();
    TestServer server(test_routes);
    EXPECT_EQ(inheritable_sockets(), before) << "the listening socket";

    // A client of our own that is close-on-exec, so only the server's side counts.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char answer[64];
    // Answered: the server has accepted the connection.
    ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);
    EXPECT_EQ(inheritable_sockets(), before) << "the accepted connection";
    ::close(client);
}

}  // namespace
}  // namespace cloudapi::net::testing
