// HTTP/1.1 details that curl does not show: framing of the response on the
// wire, request trailers, pipelined requests, 100-continue, and handlers
// cancelled when the client goes away, the idle time-out between requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net_support.hpp"
#include "net/probe_routes.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::Task;

namespace {

constexpr auto kShortIdle = std::chrono::milliseconds(100);

// "/slow" answers after several idle time-outs; the rest as test_routes.
Task<void> slow_routes(Request& request, ResponseWriter& writer) {
    if (request.path() != "/slow") {
        co_await test_routes(request, writer);
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer wait(executor, kShortIdle * 4);
    co_await wait.async_wait(boost::asio::use_awaitable);
    ResponseHead head;
    co_await writer.respond(std::move(head), Bytes("late"));
}

TEST(Http1Test, IdleTimeOutEndsOnlyTheWaitBetweenRequests) {
    Limits limits;
    limits.idle_timeout = kShortIdle;
    TestServer server(slow_routes, false, limits);
    RawClient client(server.port());
    // A handler that takes longer than the idle time-out is not cut off,
    // and neither is the request after it.
    client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_until("late").find("late"), std::string::npos);
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_until("hello").find("hello"), std::string::npos);
    // Then nothing comes: the server closes the connection, and a request
    // sent after that is never answered.
    EXPECT_EQ(client.read_until_close(), "");
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), "");
}

TEST(Http1Test, ChunkedResponseCarriesTrailers) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("GET /trailers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = client.read_until_close();
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    auto body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "7\r\npayload\r\n0\r\ngrpc-status: 0\r\ngrpc-message: fine\r\n\r\n");
}

TEST(Http1Test, ChunkedRequestTrailersReachTheHandler) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Check: present\r\n\r\n");
    std::string reply = client.read_until_close();
    EXPECT_NE(reply.find("body: 7\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("trailer: present\n"), std::string::npos) << reply;
}

TEST(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping"
                "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = client.read_until_close();
    auto hello = reply.find("HTTP/1.1 200 OK");
    auto echo = reply.find("4\r\nping\r\n0\r\nx-echo-bytes: 4\r\n\r\n");
    auto missing = reply.find("HTTP/1.1 404 Not Found");
    ASSERT_NE(hello, std::string::npos) << reply;
    ASSERT_NE(echo, std::string::npos) << reply;
    ASSERT_NE(missing, std::string::npos) << reply;
    EXPECT_LT(hello, echo);
    EXPECT_LT(echo, missing);
}

TEST(Http1Test, HalfClosedClientGetsWholeRepliesThenTheClose) {
    // The client half-closes right after its requests; "/slow" is still
    // running when the server reads the end of the stream.
    struct Case {
        std::string requests;
        std::vector<std::string> replies;  // in order
    };
    const std::vector<Case> cases = {
        {"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", {"\r\n\r\nlate"}},
        {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
         {"hello", "\r\n\r\nlate"}},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\npingGET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
         {"4\r\nping\r\n", "\r\n\r\nlate"}},
    };
    TestServer server(slow_routes);
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.requests);
        client.end_sending();
        std::string reply = client.read_until_close();
        EXPECT_TRUE(client.closed()) << c.requests;
        std::size_t at = 0;
        for (const auto& part : c.replies) {
            at = reply.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " missing from " << reply;
        }
        EXPECT_TRUE(reply.ends_with(c.replies.back())) << reply;
    }
}

TEST(Http1Test, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    std::string reply = client.read_until("body: 5\n");
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
}

TEST(Http1Test, EarlyAnswerWithoutContinueClosesTheConnection) {
    // The client waits for "100 Continue" that never comes: where its next
    // request would start is unknown, so the connection ends.
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    std::string reply = client.read_until_close();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 404 Not Found");
}

TEST(Http1Test, Http10GetsACloseDelimitedBody) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send("GET /trailers HTTP/1.0\r\n\r\n");
    std::string reply = client.read_until_close();
    EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "payload");
}

TEST(Http1Test, UnreadBodyIsHeldBackByTheConnection) {
    // The handler reads nothing until the gate opens: the server must not
    // take the body off the socket on its own, so the sender stalls after
    // what the kernel buffers hold.
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe));
    RawClient client(server.port());
    const std::size_t body_size = 128 * 1024 * 1024;
    client.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n");
    std::size_t sent = client.send_until_stalled(body_size, body_pattern);
    EXPECT_LT(sent, std::size_t(64) * 1024 * 1024);
    EXPECT_EQ(probe->started.load(), 1);

    probe->gate.set();
    std::size_t rest = client.send_until_stalled(body_size - sent, [sent](std::size_t i) { return body_pattern(sent + i); },
                                                 /*until_done=*/true);
    EXPECT_EQ(sent + rest, body_size);
    std::string reply = client.read_until(" ok");
    EXPECT_NE(reply.find(std::to_string(body_size) + " ok"), std::string::npos) << reply;
}

TEST(Http1Test, ClientGoingAwayCancelsAWaitingHandler) {
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe));
    RawClient client(server.port());
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    client.read_until("waiting\n");
    client.close();
    EXPECT_EQ(probe->ending(), "cancelled");
}

TEST(Http1Test, ClientGoingAwayEndsAStreamingHandler) {
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe));
    RawClient client(server.port());
    client.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
    client.read_until(std::string(1024, 'x'));
    client.close();
    auto ending = probe->ending();
    ASSERT_TRUE(ending.has_value());
    EXPECT_TRUE(*ending == "cancelled" || *ending == "write failed") << *ending;
}

TEST(Http1Test, StoppingTheListenerEndsOpenConnections) {
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe));
    RawClient client(server.port());
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    client.read_until("waiting\n");
    server.stop();
    EXPECT_EQ(probe->ending(), "cancelled");
}

}  // namespace
}  // namespace cloudapi::net::testing
