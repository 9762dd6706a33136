// Peers that hold the server's resources without using them: stalled heads
// and bodies, HTTP/2 connections without a stream, more connections than
// the cap, streams that cannot be sent on, and request heads whose body
// framing is ambiguous (request smuggling). Each is cut off, refused or
// bounded, while peers that make progress, however slowly, are served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_support.hpp"
#include "net/probe_routes.hpp"
#include "net/test_routes.hpp"
#include "support/hostile_client.hpp"

namespace cloudapi::net::testing {
namespace {

using cloudapi::testing::h2_preface_with_zero_window;
using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr auto kShort = std::chrono::milliseconds(200);
// A server that keeps to time-outs of kShort closes well within this; one
// that has none never does.
constexpr auto kCloseWithin = std::chrono::seconds(30);

Limits short_time_outs() {
    Limits limits;
    limits.handshake_timeout = kShort;
    limits.header_timeout = kShort;
    limits.body_timeout = kShort;
    limits.idle_timeout = kShort;
    limits.http2_idle_timeout = kShort;
    return limits;
}

void expect_server_answers(std::uint16_t port) {
    PlainSocket next(port);
    ASSERT_TRUE(next.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(next.closed_within(kCloseWithin));
    EXPECT_EQ(next.received().substr(0, next.received().find("\r\n")), "HTTP/1.1 200 OK") << next.received();
}

struct StallCase {
    const char* name;
    std::string bytes;
    // Sent one byte at a time, each within the time-outs of the one before.
    bool trickle = false;
};

class StalledPeerTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeerTest, IsCutOffAndTheServerGoesOn) {
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe), false, short_time_outs());
    PlainSocket peer(server.port());
    const auto& c = GetParam();
    bool closed = false;
    if (c.trickle) {
        for (char byte : c.bytes) {
            if (!peer.send(std::string(1, byte)) || peer.closed_within(kShort / 4)) {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed) << "the whole head went in without the connection being cut";
    } else {
        ASSERT_TRUE(peer.send(c.bytes));
        closed = peer.closed_within(kCloseWithin);
        EXPECT_TRUE(closed);
    }
    expect_server_answers(server.port());
}

std::string long_head() {
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 8; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(20, 'a') + "\r\n";
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledPeerTest,
    ::testing::Values(StallCase{"silent_connection", ""},
                      StallCase{"head_cut_short", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
                      StallCase{"head_trickles_in", long_head(), true},
                      StallCase{"declared_body_never_comes",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
                      StallCase{"chunked_body_stops",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
                      StallCase{"http2_preface_only", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
                      StallCase{"http2_preface_and_settings", h2_preface_with_zero_window()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlowPeerTest, BodyThatKeepsComingIsReadWhole) {
    // A body time-out forty pauses long: a pause stretched that far by a
    // busy machine is not one this test means.
    Limits limits = short_time_outs();
    limits.body_timeout = kShort * 10;
    TestServer server(test_routes, false, limits);
    PlainSocket peer(server.port());
    const std::string body(60, 'b');
    ASSERT_TRUE(peer.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 60\r\n\r\n"));
    // Longer in all than the body time-out, never a pause as long.
    for (char byte : body) {
        ASSERT_TRUE(peer.send(std::string(1, byte)));
        std::this_thread::sleep_for(kShort / 4);
    }
    EXPECT_TRUE(peer.closed_within(kCloseWithin));
    EXPECT_NE(peer.received().find("x-echo-bytes: 60"), std::string::npos) << peer.received();
}

TEST(SlowPeerTest, QuietResponsesOutliveEveryTimeOut) {
    auto probe = std::make_shared<Probe>();
    TestServer server(probe_routes(probe), false, short_time_outs());

    // HTTP/1.1: a response whose handler writes nothing more for a while.
    PlainSocket http1(server.port());
    ASSERT_TRUE(http1.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(http1.closed_within(kShort * 5));
    EXPECT_NE(http1.received().find("waiting"), std::string::npos) << http1.received();

    // HTTP/2: an open stream keeps its connection, however quiet; once it is
    // gone the connection is idle and closes.
    H2Client client(server.port(), {});
    auto id = client.request("GET", "/wait");
    auto until = std::chrono::steady_clock::now() + kShort * 5;
    while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(client.pump());
    EXPECT_FALSE(client.goaway_received());
    EXPECT_EQ(client.response(id).status, 200);
    EXPECT_FALSE(client.response(id).closed);
    client.reset(id);
    EXPECT_TRUE(client.pump_until([&] { return client.goaway_received(); }));
}

TEST(Http2IdleTest, ConnectionWithoutStreamsClosesAfterItsLastRequest) {
    TestServer server(test_routes, false, short_time_outs());
    H2Client client(server.port(), {});
    auto id = client.request("GET", "/hello");
    ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
    EXPECT_EQ(client.response(id).body, "hello");
    EXPECT_TRUE(client.pump_until([&] { return client.goaway_received(); }));
    expect_server_answers(server.port());
}

TEST(ConnectionCapTest, LongestIdleConnectionMakesRoom) {
    Limits limits;
    limits.max_connections = 3;
    TestServer server(test_routes, false, limits);
    std::vector<std::unique_ptr<PlainSocket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<PlainSocket>(server.port()));
        // Served once, so that the listener has surely counted it.
        ASSERT_TRUE(idle.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_FALSE(idle.back()->closed_within(100ms));
    }
    expect_server_answers(server.port());
    EXPECT_TRUE(idle[0]->closed_within(kCloseWithin));
    EXPECT_FALSE(idle[1]->closed_within(100ms));
    EXPECT_FALSE(idle[2]->closed_within(100ms));
}

TEST(ConnectionCapTest, NewConnectionIsRefusedWhenNoneIsIdle) {
    auto probe = std::make_shared<Probe>();
    Limits limits;
    limits.max_connections = 2;
    TestServer server(probe_routes(probe), false, limits);
    std::vector<std::unique_ptr<PlainSocket>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<PlainSocket>(server.port()));
        ASSERT_TRUE(busy.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_FALSE(busy.back()->closed_within(200ms));
        EXPECT_NE(busy.back()->received().find("waiting"), std::string::npos);
    }
    PlainSocket refused(server.port());
    refused.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.closed_within(kCloseWithin));
    EXPECT_EQ(refused.received(), "");

    // A busy connection ends: there is room again.
    busy[0].reset();
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        PlainSocket next(server.port());
        next.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        next.closed_within(kCloseWithin);
        answered = next.received().starts_with("HTTP/1.1 200 OK");
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
}

TEST(Http2SendBudgetTest, StreamsThatCannotSendHoldTheConnectionsBudgetOnly) {
    auto probe = std::make_shared<Probe>();
    Limits limits;
    limits.connection_send_buffer = 1024 * 1024;
    TestServer server(probe_routes(probe), false, limits);
    H2Client::Options options;
    options.window = 0;
    options.manual_consume = true;
    H2Client client(server.port(), options);
    ASSERT_TRUE(client.round_trip());
    auto open_streams = [&](int count) {
        std::vector<std::int32_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(client.request("GET", "/flood"));
        return ids;
    };
    // Sixteen streams could queue their send buffers, 4 MiB; the budget
    // holds them to 1 MiB.
    auto ids = open_streams(16);
    ASSERT_TRUE(client.pump_until([&] { return probe->written >= limits.connection_send_buffer; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.round_trip());
    EXPECT_EQ(probe->written.load(), limits.connection_send_buffer);

    // Closed streams give their share back to the next ones (streams not
    // reset yet may take some of it on the way).
    for (auto id : ids) client.reset(id);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.round_trip());
    const std::size_t before = probe->written.load();
    open_streams(16);
    ASSERT_TRUE(client.pump_until([&] { return probe->written >= before + limits.connection_send_buffer; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.round_trip());
    EXPECT_EQ(probe->written.load(), before + limits.connection_send_buffer);
}

// A stream that cannot send may spend the connection's whole budget, but
// the first small write of another stream still goes out: an API reply is
// never held back by a stalled stream beside it on the same connection.
TEST(Http2SendBudgetTest, ASpentBudgetHoldsBackNoSmallWriteOfAnotherStream) {
    auto probe = std::make_shared<Probe>();
    Limits limits;
    limits.connection_send_buffer = 1024 * 1024;
    TestServer server(probe_routes(probe), false, limits);
    H2Client::Options options;
    options.window = 0;
    options.manual_consume = true;
    H2Client client(server.port(), options);
    ASSERT_TRUE(client.round_trip());
    for (int i = 0; i < 16; ++i) client.request("GET", "/flood");
    ASSERT_TRUE(client.pump_until([&] { return probe->written >= limits.connection_send_buffer; }));

    // /forever writes 1 KiB chunks: the first one is queued at once, the
    // next ones wait for the budget like every other write.
    client.request("GET", "/forever");
    ASSERT_TRUE(client.pump_until([&] { return probe->written >= limits.connection_send_buffer + 1024; }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.round_trip());
    EXPECT_EQ(probe->written.load(), limits.connection_send_buffer + 1024);
}

struct SmugglingCase {
    const char* name;
    std::string framing;
};

class SmugglingTest : public ::testing::TestWithParam<SmugglingCase> {};

// The body of each request is a whole request of its own: were the head
// read as having no body, "/hello" would be answered too.
TEST_P(SmugglingTest, AmbiguousBodyFramingIsRefusedBeforeTheBody) {
    TestServer server(test_routes);
    PlainSocket peer(server.port());
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string head = GetParam().framing;
    ASSERT_TRUE(peer.send(head + "\r\n" + smuggled));
    EXPECT_TRUE(peer.closed_within(kCloseWithin));
    const auto& reply = peer.received();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(reply.find("hello"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    expect_server_answers(server.port());
}

const std::string kPost = "POST /echo HTTP/1.1\r\nHost: x\r\n";
const std::string kLength = "Content-Length: 32\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SmugglingTest,
    ::testing::Values(SmugglingCase{"chunked_then_identity", kPost + "Transfer-Encoding: chunked, identity\r\n"},
                      SmugglingCase{"gzip", kPost + "Transfer-Encoding: gzip\r\n"},
                      SmugglingCase{"identity", kPost + "Transfer-Encoding: identity\r\n"},
                      SmugglingCase{"gzip_then_chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n"},
                      SmugglingCase{"two_fields", kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
                      SmugglingCase{"coding_then_length", kPost + "Transfer-Encoding: gzip\r\n" + kLength},
                      SmugglingCase{"length_then_coding", kPost + kLength + "Transfer-Encoding: gzip\r\n"},
                      SmugglingCase{"chunked_and_length", kPost + "Transfer-Encoding: chunked\r\n" + kLength},
                      SmugglingCase{"differing_lengths", kPost + kLength + "Content-Length: 0\r\n"},
                      SmugglingCase{"chunked_in_http10",
                                    "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmugglingTest, PlainChunkedInAnyCaseIsRead) {
    TestServer server(test_routes);
    PlainSocket peer(server.port());
    ASSERT_TRUE(peer.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked \r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_TRUE(peer.closed_within(kCloseWithin));
    EXPECT_NE(peer.received().find("x-echo-bytes: 3"), std::string::npos) << peer.received();
}

}  // namespace
}  // namespace cloudapi::net::testing
