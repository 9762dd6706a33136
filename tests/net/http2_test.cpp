// HTTP/2 at frame level: trailers and trailers-only responses seen by
// nghttp, flow control in both directions, stream limits, resets and early
// responses driven by a small nghttp2 client.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <regex>
#include <string>

#include "net/net_support.hpp"
#include "net/probe_routes.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {
namespace {

// Counts matches that do not overlap, since each search resumes behind the last hit: "aa" is found
// once in "aaa". The step is the length of `what`, so `what` must not be empty, or the loop would
// never move on.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Every TEST_P below runs once per parameter value. The bool goes to the TestServer constructor
// and picks TLS or plain text, so the same frame expectations must hold on both transports.
class NghttpTest : public ::testing::TestWithParam<bool> {
protected:
    NghttpTest() : server_(test_routes, GetParam()) {}
    // With -v nghttp logs each frame it sends or receives, and with -n it drops the response
    // bodies. What the tests search in `out` is therefore the frame log, not the payload.
    CommandResult nghttp(std::vector<std::string> args) {
        std::vector<std::string> command = {"nghttp", "-v", "-n"};
        for (auto& arg : args) command.push_back(std::move(arg));
        return run_command(command);
    }
    TestServer server_;
};

TEST_P(NghttpTest, TrailersFollowTheBodyInAFinalHeadersFrame) {
    auto result = nghttp({server_.url("/trailers")});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string& out = result.out;
    // The length is that of the body "payload", 7 bytes, so this finds the DATA frame that carries
    // it.
    auto data = out.find("recv DATA frame <length=7");
    auto status = out.find("grpc-status: 0");
    ASSERT_NE(data, std::string::npos) << out;
    ASSERT_NE(status, std::string::npos) << out;
    EXPECT_LT(data, status) << "trailers came before the body";
    EXPECT_NE(out.find("grpc-message: fine"), std::string::npos);
    // The trailers' HEADERS frame ends the stream; the DATA frame does not.
    std::regex trailer_frame(R"(recv HEADERS frame <[^>]*>\s*; END_STREAM \| END_HEADERS)");
    // The search starts at the trailer text because nghttp logs the fields of a block ahead of its
    // frame line. Searching from the beginning could match the frame of the response head instead.
    EXPECT_TRUE(std::regex_search(out.substr(status), trailer_frame)) << out;
    // One HEADERS frame for the response head and one for the trailers.
    EXPECT_EQ(count_of(out, "recv HEADERS frame"), 2u) << out;
}

TEST_P(NghttpTest, TrailersOnlyResponseIsOneHeadersFrameThatEndsTheStream) {
    auto result = nghttp({server_.url("/trailers-only")});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string& out = result.out;
    // With exactly one HEADERS frame in the log, the END_STREAM match further down can only be
    // that frame.
    EXPECT_EQ(count_of(out, "recv HEADERS frame"), 1u) << out;
    EXPECT_EQ(count_of(out, "recv DATA frame"), 0u) << out;
    EXPECT_NE(out.find("grpc-status: 12"), std::string::npos) << out;
    std::regex frame(R"(recv HEADERS frame <[^>]*>\s*; END_STREAM \| END_HEADERS)");
    EXPECT_TRUE(std::regex_search(out, frame)) << out;
}

TEST_P(NghttpTest, SeveralStreamsShareOneConnection) {
    auto result = nghttp({server_.url("/hello"), server_.url("/info"), server_.url("/trailers")});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    std::regex ok(R"(recv \(stream_id=\d+\) :status: 200)");
    auto begin = std::sregex_iterator(result.out.begin(), result.out.end(), ok);
    // Each stream logs one :status line under its own stream id, so three requests must give three
    // matches.
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 3) << result.out;
}

TEST_P(NghttpTest, RequestTrailersReachTheHandler) {
    auto upload = make_data_file("trailer-upload.bin", 100000);
    // Calls run_command directly instead of the helper, whose -n would discard the reply text that
    // is checked here. -d sends the file as the request body, and --trailer adds the field after
    // it.
    auto result = run_command({"nghttp", "-d", upload.string(), "--trailer", "x-check: present", server_.url("/info")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("body: 100000\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("trailer: present\n"), std::string::npos) << result.out;
}

// The generator replaces the parameter index in the test names with "tls" or "plain", which shows
// at once which transport failed.
INSTANTIATE_TEST_SUITE_P(Transports, NghttpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

class H2ClientTest : public ::testing::Test {
protected:
    // Shared between the routes in the server and the test body: handlers report through it, and
    // the test lets them go on through its gate. gtest builds a new fixture for each test, so
    // counts do not carry over.
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(H2ClientTest, UnreadRequestBodyIsHeldToOneStreamWindow) {
    Limits limits;
    TestServer server(probe_routes(probe_), false, limits);
    H2Client client(server.port(), {});
    // Eight windows of body cannot be sent without window updates, so the upload has to stop
    // unless the handler reads.
    const std::size_t body_size = 8 * limits.stream_window;
    auto id = client.request("POST", "/hold", body_size);
    ASSERT_TRUE(client.pump_until([&] { return probe_->started == 1 && client.body_sent(id) >= limits.stream_window; }));
    // Everything the server had to say about the bytes it got has arrived:
    // it acknowledged none while the handler read nothing.
    ASSERT_TRUE(client.round_trip());
    ASSERT_TRUE(client.round_trip());
    // Exactly one window has left the client and no credit came back: a server that acknowledged
    // bytes on arrival would show more bytes sent or a window above 0.
    EXPECT_EQ(client.body_sent(id), limits.stream_window);
    EXPECT_EQ(client.send_window(id), 0);

    // Once the handler reads, window updates let the other seven windows through. The reply
    // repeats the byte count, which proves that nothing was lost across the stall.
    probe_->gate.set();
    ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
    EXPECT_EQ(client.response(id).status, 200);
    EXPECT_EQ(client.response(id).body, std::to_string(body_size) + " ok");
}

TEST_F(H2ClientTest, SlowReaderHoldsTheHandlersWrites) {
    Limits limits;
    TestServer server(probe_routes(probe_), false, limits);
    H2Client::Options options;
    // The client gives window credit back only when the test calls consume(), which is how it
    // plays a slow reader.
    options.manual_consume = true;
    H2Client client(server.port(), options);
    auto id = client.request("GET", "/flood");
    // The client's window (64 KiB) is full and the server queues at most its
    // send buffer; one more chunk may be in the handler's hands.
    const std::size_t bound = 65535 + limits.stream_send_buffer + 2 * 64 * 1024;
    // 65535 bytes is the initial window HTTP/2 defines, one byte less than 64 KiB, so the client
    // can receive no more until it consumes.
    ASSERT_TRUE(client.pump_until([&] { return client.received_unconsumed() == 65535; }));
    ASSERT_TRUE(client.pump_until([&] { return probe_->written >= limits.stream_send_buffer; }));
    // The round trips give a handler that is not held back the time to write past the bound before
    // it is checked.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.round_trip());
    EXPECT_LE(probe_->written.load(), bound);
    EXPECT_EQ(client.response(id).body.size(), 65535u);

    // Reading on lets the whole body through.
    ASSERT_TRUE(client.pump_until([&] {
        // Consuming everything received reopens the window for the next part. The predicate runs
        // repeatedly while pumping, so the transfer advances one window at a time until the stream
        // closes.
        if (client.received_unconsumed() > 0) client.consume(id, client.received_unconsumed());
        return client.response(id).closed;
    }));
    // 512 chunks of 64 KiB are 32 MiB, so the handler could not have finished while its writes
    // were held.
    EXPECT_EQ(client.response(id).body.size(), 512u * 64 * 1024);
    EXPECT_EQ(probe_->ending(), "finished");
}

TEST_F(H2ClientTest, StreamResetCancelsItsHandlerOnly) {
    TestServer server(probe_routes(probe_));
    H2Client client(server.port(), {});
    auto id = client.request("GET", "/wait");
    // The reset must hit a handler that is already waiting, hence the wait for its first output.
    ASSERT_TRUE(client.pump_until([&] { return client.response(id).body == "waiting\n"; }));
    client.reset(id);
    EXPECT_EQ(probe_->ending(), "cancelled");
    // The connection goes on.
    auto next = client.request("GET", "/hello");
    ASSERT_TRUE(client.pump_until([&] { return client.response(next).closed; }));
    EXPECT_EQ(client.response(next).body, "hello");
}

TEST_F(H2ClientTest, ClosedConnectionCancelsItsHandlers) {
    TestServer server(probe_routes(probe_));
    {
        // The inner scope destroys the client, and with it the connection, while the server lives
        // on and the probe can still be asked how the handler ended.
        H2Client client(server.port(), {});
        auto id = client.request("GET", "/forever");
        ASSERT_TRUE(client.pump_until([&] { return client.response(id).body.size() >= 4096; }));
    }
    auto ending = probe_->ending();
    ASSERT_TRUE(ending.has_value());
    // The loss may reach the handler as a cancellation or as a failed write, depending on what it
    // was doing at that moment, so both endings are accepted.
    EXPECT_TRUE(*ending == "cancelled" || *ending == "write failed") << *ending;
}

TEST_F(H2ClientTest, HalfClosedPeerGetsTheRepliesItWaitsForThenTheClose) {
    TestServer server(probe_routes(probe_));
    H2Client client(server.port(), {});
    auto hello = client.request("GET", "/hello");
    auto held = client.request("GET", "/hold");
    ASSERT_TRUE(client.pump_until([&] { return probe_->started == 1; }));
    client.end_sending();
    // The server has read the end of the stream, with "/hold" still
    // waiting, once it says GOAWAY.
    ASSERT_TRUE(client.pump_until([&] { return client.goaway_received(); }));
    // The gate opens only after GOAWAY, so this reply is certainly produced after the server saw
    // the half-close.
    probe_->gate.set();
    ASSERT_TRUE(client.pump_until([&] { return client.response(held).closed; }));
    EXPECT_EQ(client.response(hello).body, "hello");
    EXPECT_EQ(client.response(held).status, 200);
    EXPECT_EQ(client.response(held).body, "0 ok");
    bool closed = false;
    // pump() returning false is the sign that the connection has ended. The loop is bounded, so a
    // server that never closes fails the test instead of hanging it.
    for (int i = 0; i < 100 && !closed; ++i) closed = !client.pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(client.goaway_received());
}

// A reply whose head was sent when the peer's end of stream came is
// finished too, not reset: the peer waits for it as for the others.
TEST_F(H2ClientTest, HalfClosedPeerGetsTheRestOfABegunReply) {
    TestServer server(probe_routes(probe_));
    H2Client client(server.port(), {});
    auto late = client.request("GET", "/late");
    // The status shows that the head has arrived, while the body still waits for the gate: the
    // half-close falls in the middle of the reply.
    ASSERT_TRUE(client.pump_until([&] { return client.response(late).status == 200; }));
    client.end_sending();
    ASSERT_TRUE(client.pump_until([&] { return client.goaway_received(); }));
    probe_->gate.set();
    ASSERT_TRUE(client.pump_until([&] { return client.response(late).closed; }));
    EXPECT_EQ(client.response(late).error_code, 0u);
    EXPECT_EQ(client.response(late).body, "late");
    EXPECT_EQ(probe_->ending(), "finished");
}

// A begun reply that the window of a half-closed peer can no longer take
// is reset, and the connection closes: a peer that is gone holds nothing.
TEST_F(H2ClientTest, HalfClosedPeerWithASpentWindowGetsTheResetAndTheClose) {
    TestServer server(probe_routes(probe_));
    H2Client::Options options;
    // A window of 1024 bytes that is never consumed stops the flood after 1024 bytes, so the reply
    // can neither finish nor move on.
    options.window = 1024;
    options.manual_consume = true;
    H2Client client(server.port(), options);
    auto flood = client.request("GET", "/flood");
    ASSERT_TRUE(client.pump_until([&] { return client.response(flood).body.size() == 1024; }));
    client.end_sending();
    ASSERT_TRUE(client.pump_until([&] { return client.response(flood).closed; }));
    EXPECT_EQ(client.response(flood).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) closed = !client.pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(closed);
}

TEST_F(H2ClientTest, EarlyResponseResetsTheUnreadUploadWithoutError) {
    TestServer server(test_routes);
    H2Client client(server.port(), {});
    // More unread upload than the connection's window: bytes nobody reads
    // must still be acknowledged, or the connection would stall.
    for (int i = 0; i < 6; ++i) {
        auto id = client.request("POST", "/limited", 4 * 1024 * 1024);
        ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
        EXPECT_EQ(client.response(id).status, 413);
        EXPECT_EQ(client.response(id).error_code, 0u);  // NO_ERROR: the response stands
    }
    // A small upload on the same connection still gets through after 6 x 4 MiB of refused ones. It
    // would stall here if the refused bytes had used up the connection window for good.
    auto next = client.request("POST", "/limited", 10);
    ASSERT_TRUE(client.pump_until([&] { return client.response(next).closed; }));
    EXPECT_EQ(client.response(next).body, "10");
}

// A handler that answers before it read a small request waits with its
// response until the request ended: clients (curl) hang when the response
// ends the stream while they still upload, and fail on a reset. A request
// of unknown length is answered at once.
TEST_F(H2ClientTest, EarlyResponseWaitsForASmallRestOfTheRequest) {
    // `held` says whether the response must stay back until the request body is released; `body`
    // is the response expected in the end.
    struct Case {
        std::string path;
        H2Client::Fields fields;
        bool held;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/hello", {{"content-length", "5"}}, true, "hello"},
        {"/trailers-only", {{"content-length", "5"}, {"content-type", "application/grpc"}}, true, ""},
        {"/hello", {}, false, "hello"},
    };
    TestServer server(test_routes);
    H2Client::Options options;
    // The client sends the request head but keeps the body until release_body(), so the test
    // decides when the request ends.
    options.hold_bodies = true;
    H2Client client(server.port(), options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.held ? " with a length" : " without a length"));
        auto id = client.request("POST", c.path, 5, c.fields);
        if (c.held) {
            ASSERT_TRUE(client.round_trip());
            ASSERT_TRUE(client.round_trip());
            // Status 0 means that no response head has come. The two round trips before it give an
            // early answer time to show up.
            EXPECT_EQ(client.response(id).status, 0);
        } else {
            ASSERT_TRUE(client.pump_until([&] { return client.response(id).status != 0; }));
        }
        // Released in both cases: it frees the held response, and it completes the request that
        // was already answered.
        client.release_body(id);
        ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
        EXPECT_EQ(client.response(id).status, 200);
        EXPECT_EQ(client.response(id).body, c.body);
        EXPECT_EQ(client.response(id).error_code, 0u);
    }
}

TEST_F(H2ClientTest, ConcurrentStreamsBeyondTheLimitWait) {
    Limits limits;
    limits.max_concurrent_streams = 2;
    TestServer server(probe_routes(probe_), false, limits);
    H2Client client(server.port(), {});
    // A client that does not know the limit yet would put the third request on the wire at once
    // instead of queueing it.
    ASSERT_TRUE(client.round_trip());  // the server's SETTINGS are known
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(client.request("POST", "/hold", 10));
    ASSERT_TRUE(client.pump_until([&] { return probe_->started == 2; }));
    // Waiting for a count of 2 alone would miss a third handler that starts slightly later; these
    // round trips give it the chance to appear.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.round_trip());
    EXPECT_EQ(probe_->started.load(), 2);
    probe_->gate.set();
    // The third request can start only when one of the first two has ended, so all three closing
    // shows that the queue moves on.
    ASSERT_TRUE(client.pump_until([&] {
        return client.response(ids[0]).closed && client.response(ids[1]).closed && client.response(ids[2]).closed;
    }));
    for (auto id : ids) EXPECT_EQ(client.response(id).body, "10 ok");
}

TEST_F(H2ClientTest, OversizedHeaderBlocksAreAnswered431) {
    TestServer server(test_routes);
    H2Client client(server.port(), {});
    // The two sets go too far in different ways: one single value of 70000 bytes, and 200 fields
    // of a few bytes each.
    H2Client::Fields big = {{"x-big", std::string(70000, 'a')}};
    H2Client::Fields many;
    for (int i = 0; i < 200; ++i) many.emplace_back("x-h" + std::to_string(i), "v");
    for (const auto& fields : {big, many}) {
        auto id = client.request("GET", "/hello", std::nullopt, fields);
        ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
        EXPECT_EQ(client.response(id).status, 431);
    }
    // Header compression state is shared by the whole connection, so the server must stay in step
    // with it even for blocks it refuses. A normal request afterwards shows that it did.
    auto fine = client.request("GET", "/hello");
    ASSERT_TRUE(client.pump_until([&] { return client.response(fine).closed; }));
    EXPECT_EQ(client.response(fine).body, "hello");
}

TEST_F(H2ClientTest, TlsWithAlpnCarriesTheSameStreams) {
    TestServer server(test_routes, true);
    H2Client::Options options;
    options.tls = true;
    H2Client client(server.port(), options);
    // 300000 bytes are more than four default windows of 65535, so the echo also needs window
    // updates to work over TLS.
    auto id = client.request("POST", "/echo", 300000);
    ASSERT_TRUE(client.pump_until([&] { return client.response(id).closed; }));
    EXPECT_EQ(client.response(id).status, 200);
    EXPECT_EQ(client.response(id).body.size(), 300000u);
    EXPECT_EQ(client.response(id).trailers.at("x-echo-bytes"), "300000");
}

}  // namespace
}  // namespace cloudapi::net::testing
