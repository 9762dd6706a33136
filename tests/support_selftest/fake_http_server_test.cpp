// The fake HTTP server that other tests use to fake cloud services, checked
// with plain Beast clients and raw sockets.
#include "support/fake_http_server.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support_selftest/client.hpp"

namespace cloudapi::testing {
namespace {

// Computes the expected bytes from absolute offsets, so a range that starts at the wrong place in
// the body shows up as a mismatch.
std::string pattern_bytes(std::uint64_t offset, std::uint64_t size) {
    std::string bytes;
    for (std::uint64_t i = 0; i < size; ++i) bytes += fake_pattern_byte(offset + i);
    return bytes;
}

TEST(FakeHttpServer, RoutesByMethodAndPattern) {
    FakeHttpServer server;
    // Registered first because newer routes win: added last, it would also answer the GETs meant
    // for "/files/{id}/content".
    server.on("GET", "*", FakeResponse::text(200, "fallback"));
    server.on("POST", "/open/folder/add", FakeResponse::text(200, "added"));
    server.on("GET", "/files/{id}/content", [](const FakeRequest& r) {
        return FakeResponse::text(200, "file " + r.param("id"));
    });
    server.on("*", "/dav/*", [](const FakeRequest& r) {
        return FakeResponse::text(200, r.method + " rest " + r.param("*"));
    });
    // What a handler throws turns into a 500 with the exception's text as body, here "bad input"
    // from the JSON that each case sends.
    server.on("POST", "/boom", [](const FakeRequest& r) -> FakeResponse {
        throw std::runtime_error("bad " + r.json().at("kind").get<std::string>());
    });

    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        std::string body;
    };
    // A pattern has to match the whole path, without the query. {id} takes exactly one segment
    // that is not empty, so "/files//content" and "/files/7/content/more" go to the fallback,
    // while "*" may match nothing, as "/dav" shows. Parameters arrive percent-decoded: "y%2Fz"
    // becomes "y/z". PUT gets a 404 because the catch-all route takes GET alone.
    const std::vector<Case> cases = {
        {http::verb::post, "/open/folder/add", 200, "added"},
        {http::verb::post, "/open/folder/add?x=1", 200, "added"},
        {http::verb::get, "/open/folder/add", 200, "fallback"},
        {http::verb::get, "/files/a%20b/content", 200, "file a b"},
        {http::verb::get, "/files//content", 200, "fallback"},
        {http::verb::get, "/files/7/content/more", 200, "fallback"},
        {http::verb::propfind, "/dav/x/y%2Fz", 200, "PROPFIND rest x/y/z"},
        {http::verb::delete_, "/dav", 200, "DELETE rest "},
        {http::verb::put, "/open/folder/add", 404, "no fake route for PUT /open/folder/add"},
        {http::verb::post, "/boom", 500, "bad input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = fetch(server, c.method, c.target, R"({"kind": "input"})");
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(reply.body(), c.body);
    }

    // A newer route overrides an older one.
    server.on("POST", "/open/folder/add", FakeResponse::empty(503).with_reason("Busy Now"));
    const Reply busy = fetch(server, http::verb::post, "/open/folder/add");
    EXPECT_EQ(busy.result_int(), 503u);
    EXPECT_EQ(busy.reason(), "Busy Now");
}

TEST(FakeHttpServer, RecordsRequestsAndKeepsHandlerState) {
    FakeHttpServer server;
    // The counter lives inside the handler, so the server must keep calling the same object: the
    // replies are 503, 503 and then 200. Calling a fresh copy each time would never get past 503.
    server.on("POST", "/open/folder/add", [calls = 0](const FakeRequest& r) mutable {
        if (++calls <= 2) return FakeResponse::empty(503);
        return FakeResponse::json(200, {{"state", true}, {"name", *r.form_value("name")}})
            .with_header("Set-Cookie", "a=1")
            .with_header("Set-Cookie", "b=2");
    });

    TestConnection connection(server);
    Reply reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The query holds both escapes, "+" for a space and "%26" for "&", to tell the raw target
        // from the decoded fields. The two spellings of X-Tag check that names compare without
        // case and that both values are kept in order.
        reply = connection.send(http::verb::post, "/open/folder/add?a=1&b=x+y&c=%26",
                                "name=new+folder&pid=0",
                                {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"X-Tag", "one"},
                                 {"x-tag", "two"}});
        EXPECT_EQ(reply.result_int(), attempt < 2 ? 503u : 200u);
    }
    EXPECT_EQ(nlohmann::json::parse(reply.body()),
              (nlohmann::json{{"state", true}, {"name", "new folder"}}));
    EXPECT_EQ(reply[http::field::content_type], "application/json");
    std::vector<std::string> cookies;
    // reply[...] would give just the first Set-Cookie, so the fields are walked one by one.
    for (const auto& field : reply) {
        if (field.name() == http::field::set_cookie) cookies.emplace_back(field.value());
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

    // Matches no route, yet it is recorded as well: three posts and this GET make four.
    fetch(server, http::verb::get, "/elsewhere");
    const std::vector<FakeRequest> all = server.requests();
    ASSERT_EQ(all.size(), 4u);
    const FakeRequest& first = all[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/open/folder/add?a=1&b=x+y&c=%26");
    EXPECT_EQ(first.path, "/open/folder/add");
    EXPECT_EQ(first.query, (FakeFields{{"a", "1"}, {"b", "x y"}, {"c", "&"}}));
    EXPECT_EQ(first.header_values("X-TAG"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(first.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(first.body, "name=new+folder&pid=0");
    EXPECT_EQ(first.form(), (FakeFields{{"name", "new folder"}, {"pid", "0"}}));
    // The three posts shared one connection; the GET came on another.
    EXPECT_EQ(all[2].connection, first.connection);
    EXPECT_NE(all[3].connection, first.connection);
    EXPECT_EQ(server.connections(), 2u);

    EXPECT_EQ(server.requests("POST", "/open/folder/add").size(), 3u);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST(FakeHttpServer, ServesRangesOfFiles) {
    constexpr std::uint64_t kSize = 1000;
    FakeHttpServer server;
    server.on("GET", "/blob", FakeResponse::pattern(kSize));

    struct Case {
        const char* range;  // "" for none
        unsigned status;
        std::uint64_t first;
        std::uint64_t length;
        const char* content_range;
    };
    // Ends are inclusive, so 0-99 is 100 bytes. A suffix counts from the end (1000 - 10 = 990) and
    // is capped at the whole file, and an end past the file is cut to 999. A range with no byte to
    // give, starting at 1000 or a suffix of 0, gets 416. Several ranges, a reversed one or an
    // unknown unit are ignored and the full file comes with 200.
    const std::vector<Case> cases = {
        {"", 200, 0, kSize, ""},
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 206, 0, kSize, "bytes 0-999/1000"},
        {"bytes=995-2000", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=0-1,5-6", 200, 0, kSize, ""},
        {"bytes=5-2", 200, 0, kSize, ""},
        {"items=0-1", 200, 0, kSize, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::pair<std::string, std::string>> headers;
        if (*c.range) headers.emplace_back("Range", c.range);
        const Reply reply = fetch(server, http::verb::get, "/blob", {}, headers);
        EXPECT_EQ(reply.result_int(), c.status);
        // Beast returns an empty string for an absent field, so "" here means that no
        // Content-Range was sent.
        EXPECT_EQ(reply[http::field::content_range], c.content_range);
        EXPECT_EQ(reply[http::field::accept_ranges], "bytes");
        EXPECT_EQ(reply.body(), pattern_bytes(c.first, c.length));
    }

    // HEAD and GET share one connection on purpose: body bytes sent after the HEAD reply would
    // spoil the parsing of the next one.
    TestConnection connection(server);
    const Reply head = connection.send(http::verb::head, "/blob");
    EXPECT_EQ(head[http::field::content_length], "1000");
    // Nothing followed the head: the connection still serves the next request.
    EXPECT_EQ(connection.send(http::verb::get, "/blob").body().size(), kSize);
}

TEST(FakeHttpServer, SendsChunkedBodies) {
    FakeHttpServer server;
    // The empty piece must not reach the wire, since a chunk of size 0 ends a chunked body and
    // "defgh" would be lost.
    server.on("GET", "/pieces", FakeResponse::chunks(200, {"abc", "", "defgh"}));
    const std::string large(200'000, 'x');
    server.on("GET", "/large", FakeResponse::text(200, large).with_chunked());

    const std::string wire =
        raw_exchange(server, "GET /pieces HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << wire;
    // Checks the framing itself, which a parsing client would hide: size 3, size 5, then the
    // closing 0 chunk.
    EXPECT_TRUE(wire.ends_with("\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n")) << wire;

    const Reply reply = fetch(server, http::verb::get, "/large");
    EXPECT_TRUE(reply.chunked());
    EXPECT_EQ(reply.body(), large);
}

TEST(FakeHttpServer, StreamsLargeGeneratedBodies) {
    // 48 * 2^20 = 50331648, the Content-Length expected below.
    constexpr std::uint64_t kSize = 48ULL << 20;
    FakeHttpServer server;
    server.on("GET", "/big", FakeResponse::pattern(kSize));

    const std::string wire =
        raw_exchange(server, "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::size_t head_end = wire.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(wire.find("Content-Length: 50331648\r\n"), std::string::npos);
    // Skips the 4 bytes of the blank line; the view avoids copying 48 MiB.
    const std::string_view body = std::string_view(wire).substr(head_end + 4);
    ASSERT_EQ(body.size(), kSize);
    // Counting mismatches gives one failure at the end, where an EXPECT per byte could print
    // millions.
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < kSize; ++i) wrong += body[i] != fake_pattern_byte(i);
    EXPECT_EQ(wrong, 0u);
}

TEST(FakeHttpServer, DropsConnectionsWhenTold) {
    FakeHttpServer server;
    server.on("GET", "/gone", FakeResponse::dropped());
    server.on("GET", "/cut", FakeResponse::pattern(1000).with_drop_after(100));

    // Neither request asks for the connection to be closed, so raw_exchange() returns only because
    // the server drops it.
    const std::string nothing =
        raw_exchange(server, "GET /gone HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(nothing, "");
    const std::string cut = raw_exchange(server, "GET /cut HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(cut.find("Content-Length: 1000\r\n"), std::string::npos);
    // The head still promises 1000 bytes, and the limit of 100 counts body bytes alone, so a
    // client sees a truncated reply.
    EXPECT_TRUE(cut.ends_with("\r\n\r\n" + pattern_bytes(0, 100)));
    // Requests are recorded even when no complete reply is sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(FakeHttpServer, AnswersExpectContinueBeforeTheBody) {
    FakeHttpServer server;
    server.on("PUT", "/upload", [](const FakeRequest& r) {
        return FakeResponse::text(201, "got " + r.body);
    });
    TestConnection connection(server);
    // Sent by hand because TestConnection::send() would write the head and the body together,
    // leaving nothing to wait for.
    const std::string head =
        "PUT /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    boost::asio::write(connection.socket(), boost::asio::buffer(head));
    std::string interim;
    boost::asio::read_until(connection.socket(), boost::asio::dynamic_buffer(interim),
                            "\r\n\r\n");
    // read_until() may read past the delimiter, so equality also shows that no final reply came
    // before the body.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    boost::asio::write(connection.socket(), boost::asio::buffer(std::string_view("hello")));
    // The interim reply was read straight from the socket, so the connection's own buffer is empty
    // and parsing starts at the 201.
    const Reply reply = connection.receive();
    EXPECT_EQ(reply.result_int(), 201u);
    EXPECT_EQ(reply.body(), "got hello");
}

TEST(FakeHttpServer, DelayedReplyHoldsOnlyItsOwnConnection) {
    // Held in an optional so that the server can be destroyed in mid-test while the client is
    // still connected.
    std::optional<FakeHttpServer> server(std::in_place);
    server->on("GET", "/slow", FakeResponse::text(200, "late").with_delay(std::chrono::hours(1)));
    server->on("GET", "/fast", FakeResponse::text(200, "soon"));
    TestConnection slow(*server);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
    // Only written, not read: send() would block for the hour's delay.
    boost::asio::write(slow.socket(), boost::asio::buffer(request));
    EXPECT_EQ(fetch(*server, http::verb::get, "/fast").body(), "soon");

    // The server stops without waiting for the delayed reply; the waiting
    // client sees its connection end with nothing received.
    server.reset();
    std::string received;
    boost::system::error_code ec;
    boost::asio::read(slow.socket(), boost::asio::dynamic_buffer(received), ec);
    // This read finishes only with an error, EOF or a reset; the empty `received` shows that the
    // delayed reply was not flushed at shutdown.
    EXPECT_TRUE(ec);
    EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace cloudapi::testing
