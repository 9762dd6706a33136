// Binding: the IPv6 wildcard leaves the IPv4 wildcard of the same port free,
// a port in use is an Io error naming the address, and close() ends run().
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/listener.hpp"
#include "net/net_support.hpp"
#include "net/test_routes.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::main_runtime;

namespace {

using boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

bool ipv6_available() {
    boost::asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    return !ec;
}

TEST(ListenerTest, Ipv6WildcardLeavesTheIpv4WildcardFree) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this machine";
    // The port the kernel picks for the IPv6 socket may already be bound
    // by some other program's IPv4 socket; a listener that took the IPv4
    // wildcard too would fail every attempt, not just some.
    std::string failures;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto v6 = Listener::bind(main_runtime(), tcp::endpoint(ip::address_v6::any(), 0), nullptr, test_routes);
        ASSERT_TRUE(v6.has_value()) << v6.error().display();
        auto port = v6->local_endpoint().port();
        auto v4 = Listener::bind(main_runtime(), tcp::endpoint(ip::address_v4::any(), port), nullptr, test_routes);
        if (v4.has_value()) return;
        failures += v4.error().display() + "\n";
    }
    ADD_FAILURE() << failures;
}

TEST(ListenerTest, PortInUseIsAnIoErrorNamingTheAddress) {
    auto first = Listener::bind(main_runtime(), tcp::endpoint(ip::address_v4::loopback(), 0), nullptr, test_routes);
    ASSERT_TRUE(first.has_value());
    auto port = first->local_endpoint().port();
    auto second = Listener::bind(main_runtime(), tcp::endpoint(ip::address_v4::loopback(), port), nullptr, test_routes);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::Io);
    EXPECT_NE(second.error().display().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << second.error().display();
}

TEST(ListenerTest, ServeEndsWithTheBindError) {
    auto first = Listener::bind(main_runtime(), tcp::endpoint(ip::address_v4::loopback(), 0), nullptr,
                                test_routes);
    ASSERT_TRUE(first.has_value());
    Handler handler = test_routes;
    auto result = main_runtime().block_on(serve(first->local_endpoint(), nullptr, handler));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

TEST(ListenerTest, CloseEndsRunWithSuccess) {
    TestServer server(test_routes);
    RawClient idle(server.port());  // an open connection does not keep it
    auto result = server.stop();
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_THROW(RawClient{server.port()}, boost::system::system_error);
}

}  // namespace
}  // namespace cloudapi::net::testing
