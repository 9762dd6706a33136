// Requests that break the protocol get a status and a clean close, never a
// crash or a hang; the server goes on serving afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "net/net_support.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {
namespace {

namespace asio = boost::asio;

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits and underscores. The bytes go out exactly as written, with nothing added.
struct MalformedCase {
    const char* name;
    std::string bytes;
    std::string expected_status_line;
};

// Numbering gives every field a different name: many_headers(2) is "X-H0: v\r\nX-H1: v\r\n". The
// blank line that ends the header block is left to the caller. With 200 the text is only 2090
// bytes, so that case probes the number of fields, while huge_header probes their size.
std::string many_headers(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
}

class MalformedRequestTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequestTest, IsRefusedWithAStatusAndTheConnectionCloses) {
    TestServer server(test_routes);
    RawClient client(server.port());
    client.send(GetParam().bytes);
    std::string reply = client.read_until_close();
    // Without any "\r\n" in the reply, find() gives npos and substr() takes the whole text, so an
    // empty reply shows up as a plain mismatch instead of an exception.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), GetParam().expected_status_line) << reply;

    // The listener is unharmed.
    RawClient next(server.port());
    // "Connection: close" matters here: on a connection kept alive, read_until_close() would sit
    // until kPatience runs out.
    next.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string fine = next.read_until_close();
    EXPECT_EQ(fine.substr(0, fine.find("\r\n")), "HTTP/1.1 200 OK");
}

// Apart from its one defect, a case should stay well-formed, so that the status can be put down to
// that defect. In length_and_chunked, for example, the chunked body itself is correct and only the
// two length headers together are wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRequestTest,
    ::testing::Values(
        MalformedCase{"bad_request_line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        MalformedCase{"bad_field_line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
                      "HTTP/1.1 400 Bad Request"},
        MalformedCase{"huge_header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
                      "HTTP/1.1 431 Request Header Fields Too Large"},
        MalformedCase{"too_many_headers", "GET / HTTP/1.1\r\nHost: x\r\n" + many_headers(200) + "\r\n",
                      "HTTP/1.1 431 Request Header Fields Too Large"},
        MalformedCase{"no_host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        MalformedCase{"two_hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        MalformedCase{"unknown_version", "GET /hello HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        MalformedCase{"bad_http2_preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        MalformedCase{"length_and_chunked",
                      "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n0\r\n\r\n",
                      "HTTP/1.1 400 Bad Request"},
        MalformedCase{"bad_length", "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n",
                      "HTTP/1.1 400 Bad Request"},
        MalformedCase{"bad_chunk_size",
                      "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n",
                      "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

// HTTP/2 frame header: 24-bit length, type, flags, stream id.
struct Frame {
    // Counts the payload alone, without the 9 bytes of the header.
    std::size_t length;
    int type;
};

// Steps from header to header, skipping flags, stream id and payload. A frame that starts with 00
// 00 08 07 has length 8 and type 7, and the next one begins 17 bytes later. Fewer than 9 bytes
// left over end the walk.
std::vector<Frame> parse_frames(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + 9 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        Frame frame{(std::size_t(byte(0)) << 16) | (std::size_t(byte(1)) << 8) | byte(2), byte(3)};
        frames.push_back(frame);
        at += 9 + frame.length;
    }
    return frames;
}

TEST(Http2PrefaceTest, BadPrefaceAfterAlpnH2GetsGoawayAndClose) {
    TestServer server(test_routes, true);
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // ALPN wire format: each protocol name follows its length in one byte. It has to be set before
    // the stream is made, which takes its settings from the context.
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context.native_handle(), alpn, sizeof(alpn));
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string received;
    char buffer[4096];
    boost::system::error_code ec;
    // Any error ends the loop, the server's close included; what arrived before it stays in
    // `received`.
    while (!ec) {
        auto n = stream.read_some(asio::buffer(buffer), ec);
        received.append(buffer, n);
    }
    auto frames = parse_frames(received);
    // Must be an ASSERT, since back() on an empty vector below is undefined.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, 0x7) << "the last frame is not a GOAWAY";
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos);
}

// The server expects a TLS handshake, so the client must see the connection end without a single
// byte, not even an error page in plain text.
TEST(Http2PrefaceTest, PlainHttp1OnTheTlsPortIsClosedWithoutAnswer) {
    TestServer server(test_routes, true);
    RawClient client(server.port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_until_close(), "");
}

}  // namespace
}  // namespace cloudapi::net::testing
