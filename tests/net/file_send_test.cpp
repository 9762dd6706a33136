// A file range sent with sendfile: partial segments are held back (the
// socket corked) while a large file goes out, and the socket is uncorked
// once the send is over, whether it finished or was cancelled: a socket left
// corked would hold every later small response on the connection for the
// kernel's 200 ms. A head sent with the range precedes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "net/file_send.hpp"
#include "support/eventually.hpp"
#include "net/net_support.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::main_runtime;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kFileSize = 32 * 1024 * 1024;

int cork_of(tcp::socket& socket) {
    int on = -1;
    socklen_t length = sizeof on;
    ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, &length);
    return on;
}

TEST(FileSendTest, TheSocketIsCorkedOnlyWhileTheFileGoesOut) {
    const auto path = make_data_file("file-send.bin", kFileSize);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        tcp::acceptor acceptor(main_runtime().executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(main_runtime().executor());
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);

        asio::cancellation_signal signal;
        auto sent = asio::co_spawn(server.get_executor(), send_file_range(server, fd, 0, kFileSize),
                                   asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        // Nobody reads yet: the send waits for room with the file half out,
        // the socket corked.
        EXPECT_TRUE(cloudapi::testing::eventually([&] { return cork_of(server) == 1; }));
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        if (cancel) {
            asio::post(server.get_executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
            EXPECT_FALSE(sent.get().has_value());
        } else {
            std::string buffer(1 << 20, '\0');
            std::size_t received = 0;
            while (received < kFileSize) received += client.read_some(asio::buffer(buffer));
            EXPECT_EQ(received, kFileSize);
            const auto result = sent.get();
            EXPECT_TRUE(result.has_value()) << result.error().display();
        }
        EXPECT_EQ(cork_of(server), 0);
        ::close(fd);
    }
}

// A response head given with the range goes out before it, held back only
// while file bytes are still to follow it: with nothing to follow it must
// not wait in the socket for more.
TEST(FileSendTest, AHeadGoesOutWithItsRangeAndAloneWhenTheRangeIsEmpty) {
    const auto path = make_data_file("file-send-head.bin", 4096);
    const std::string content = read_file(path);
    for (const std::uint64_t length : {std::uint64_t{4096}, std::uint64_t{0}}) {
        SCOPED_TRACE(length);
        tcp::acceptor acceptor(main_runtime().executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(main_runtime().executor());
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        auto sent = asio::co_spawn(server.get_executor(), send_file_range(server, fd, 0, length, head),
                                   asio::use_future);
        const auto result = sent.get();
        EXPECT_TRUE(result.has_value()) << result.error().display();
        // Nothing waits in the socket for more: the kernel was told to send.
        int unsent = -1;
        ASSERT_EQ(::ioctl(server.native_handle(), SIOCOUTQNSD, &unsent), 0);
        EXPECT_EQ(unsent, 0);
        // The server keeps the connection open: what arrives was sent, not
        // flushed by a close.
        const std::string expected = head + content.substr(0, length);
        client.non_blocking(true);
        std::string received;
        std::string buffer(64 * 1024, '\0');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            auto n = client.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ASSERT_FALSE(ec) << ec.message();
            received.append(buffer, 0, n);
        }
        EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
        ::close(fd);
    }
}

}  // namespace
}  // namespace cloudapi::net::testing
