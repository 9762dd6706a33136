// The same routes reached by curl over each transport the listener speaks:
// HTTP/1.1 and HTTP/2 (prior knowledge) on a plain port, HTTP/2 and HTTP/1.1
// chosen by ALPN on a TLS port.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "net/net_support.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {
namespace {

// Header names are lower case on HTTP/2 but may keep their capitals on HTTP/1.1, so heads are
// compared in lower case. The cast to unsigned char is needed because std::tolower is undefined
// for negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One row of the test matrix. curl and the handler spell the version differently ("2" against
// "HTTP/2.0"), hence two fields. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Transport {
    const char* name;
    bool tls;
    std::vector<std::string> curl_flags;
    std::string version_seen;  // curl's %{http_version}
    std::string version_text;  // what the handler is told
};

// Each test gets its own server, plain or TLS as its row says, and runs curl as a separate program
// against it. The response body goes to a file and the status line to stdout, so the two can be
// checked apart.
class TransportTest : public ::testing::TestWithParam<Transport> {
protected:
    TransportTest() : server_(test_routes, GetParam().tls) {}

    // curl with the transport's flags; stdout gets "<status> <version>".
    CommandResult curl(std::vector<std::string> args) {
        // -sS silences the progress meter but keeps error messages, which the tests print from
        // result.err. -o keeps the body out of stdout, leaving just the -w text there.
        std::vector<std::string> command = {"curl", "-sS", "-o", body_path_.string(), "-w",
                                            "%{http_code} %{http_version}"};
        for (const auto& flag : GetParam().curl_flags) command.push_back(flag);
        if (GetParam().tls) {
            command.push_back("--cacert");
            // curl verifies the server's certificate, so the test certificate is handed to it as
            // the authority to check against.
            command.push_back(test_certificate().cert.string());
        }
        for (auto& arg : args) command.push_back(std::move(arg));
        return run_command(command);
    }
    std::string body() { return read_file(body_path_); }
    // Builds the text that -w prints: 200 over h2c gives "200 2", over http1 "200 1.1".
    std::string status_line(int status) { return std::to_string(status) + " " + GetParam().version_seen; }

    TestServer server_;
    std::filesystem::path body_path_ = make_data_file("curl-body.out", 0);
};

TEST_P(TransportTest, SmallResponseCarriesHeadersAndBody) {
    auto headers_path = make_data_file("curl-headers.out", 0);
    auto result = curl({"-D", headers_path.string(), server_.url("/hello")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, status_line(200));
    EXPECT_EQ(body(), "hello");
    auto headers = lower(read_file(headers_path));
    // The whole head was lowered, so the expected version must be too: "HTTP/2.0" is looked for as
    // "x-protocol: http/2.0".
    EXPECT_NE(headers.find("x-protocol: " + lower(GetParam().version_text)), std::string::npos) << headers;
}

TEST_P(TransportTest, RequestHeadIsReportedAsSent) {
    auto result = curl({"-H", "X-Test: one", "-H", "X-Test: two", "-H", "Cookie: a=1; b=2",
                        server_.url("/info?q=a%20b&r=2")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, status_line(200));
    // Compared as a whole, so the order of lines in the /info route matters. The query keeps its
    // %20 undecoded, both X-Test values stay separate and in order, and a GET without a body
    // reports size 0.
    std::string expected = "method: GET\ntarget: /info?q=a%20b&r=2\npath: /info\nquery: q=a%20b&r=2\n"
                           "authority: 127.0.0.1:" + std::to_string(server_.port()) + "\n" +
                           "version: " + GetParam().version_text + "\n" +
                           "tls: " + (GetParam().tls ? "true" : "false") + "\n" +
                           "x-test: one\nx-test: two\ncookie: a=1; b=2\nbody: 0\n";
    EXPECT_EQ(body(), expected);
}

TEST_P(TransportTest, LargeBodyStreamsBackUnchanged) {
    // The extra 123 bytes keep the size from being a multiple of a usual buffer size, so a short
    // last piece is covered too.
    auto upload = make_data_file("upload.bin", 8 * 1024 * 1024 + 123);
    auto result = curl({"--data-binary", "@" + upload.string(), "-H", "Content-Type: application/octet-stream",
                        server_.url("/echo")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, status_line(200));
    // EXPECT_TRUE on the comparison and not EXPECT_EQ, which would print both 8 MiB strings when
    // they differ.
    EXPECT_TRUE(body() == read_file(upload)) << "echoed body differs, size " << body().size();
}

TEST_P(TransportTest, ChunkedUploadOfUnknownLengthStreamsBack) {
    if (GetParam().version_text == "HTTP/2.0") GTEST_SKIP() << "chunked framing is HTTP/1.1 only";
    auto upload = make_data_file("chunked.bin", 3 * 1024 * 1024 + 7);
    // The Transfer-Encoding header makes curl send the file in chunks without a Content-Length, so
    // the server learns the size only at the last chunk.
    auto result = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload.string(),
                        server_.url("/echo")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, status_line(200));
    EXPECT_TRUE(body() == read_file(upload));
}

TEST_P(TransportTest, HeadGetsHeadersWithoutBody) {
    // With -I curl writes the response head where the body would go.
    auto result = curl({"-I", server_.url("/hello")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, status_line(200));
    auto head = lower(body());
    // A HEAD answer still announces the length that GET would have: 5, the size of "hello".
    EXPECT_NE(head.find("content-length: 5"), std::string::npos) << head;
    EXPECT_EQ(head.find("hello"), std::string::npos) << head;
}

TEST_P(TransportTest, BodyLimitIsTheHandlersToAsk) {
    // On HTTP/2 the early 413 is followed by a reset of the unread upload,
    // which curl 7.88 sometimes reports as its own send failure; the HTTP/2
    // case runs with the frame-level client (H2ClientTest).
    if (GetParam().version_text == "HTTP/2.0") GTEST_SKIP() << "covered by H2ClientTest";
    // 900 bytes lie under the handler's limit of 1000, and 1001 is one byte over it. In the second
    // case the status decides and curl's exit code is not looked at.
    auto small = curl({"--data-binary", std::string(900, 'x'), server_.url("/limited")});
    EXPECT_EQ(small.out, status_line(200));
    EXPECT_EQ(body(), "900");
    auto large = curl({"--data-binary", std::string(1001, 'x'), server_.url("/limited")});
    EXPECT_EQ(large.out, status_line(413)) << large.err;
}

TEST_P(TransportTest, HandlerWithoutAnswerOrThrowingGets500) {
    for (const char* path : {"/no-response", "/throw"}) {
        auto result = curl({server_.url(path)});
        // Without --fail curl exits with 0 on a 500, so the status line is what tells.
        EXPECT_EQ(result.out, status_line(500)) << path;
    }
}

TEST_P(TransportTest, BodyCutByAFailingHandlerNeverLooksComplete) {
    auto result = curl({server_.url("/cut")});
    // The status was sent before the handler threw, so it cannot show the failure. curl exits with
    // an error only if the server does not end the body in the regular way.
    EXPECT_NE(result.exit_code, 0) << "curl took a cut body as whole: " << result.out;
}

TEST_P(TransportTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    // curl 7.88 fails to reuse a prior-knowledge HTTP/2 connection (its bug,
    // fixed in 8.0); the HTTP/2 frame tests cover several streams per
    // connection with nghttp.
    if (GetParam().name == std::string("h2c")) GTEST_SKIP() << "curl 7.88 cannot reuse h2c connections";
    // Not built with curl(): its single -o would cover just the first of the three URLs, and -v is
    // needed for the connection messages counted below.
    std::vector<std::string> command = {"curl", "-sS", "-v"};
    for (const auto& flag : GetParam().curl_flags) command.push_back(flag);
    if (GetParam().tls) {
        command.push_back("--cacert");
        command.push_back(test_certificate().cert.string());
    }
    // All URLs go into one curl run, since separate processes could not share a connection.
    for (int i = 0; i < 3; ++i) command.push_back(server_.url("/hello"));
    auto result = run_command(command);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "hellohellohello");
    std::size_t connects = 0;
    // With -v curl writes a "Connected to" line to stderr for each new connection. Stepping one
    // past each match keeps find() from returning the same one again.
    for (std::size_t at = 0; (at = result.err.find("Connected to", at)) != std::string::npos; ++at) ++connects;
    EXPECT_EQ(connects, 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, TransportTest,
    ::testing::Values(Transport{"http1", false, {"--http1.1"}, "1.1", "HTTP/1.1"},
                      Transport{"h2c", false, {"--http2-prior-knowledge"}, "2", "HTTP/2.0"},
                      Transport{"h2_tls", true, {"--http2"}, "2", "HTTP/2.0"},
                      Transport{"http1_tls", true, {"--http1.1"}, "1.1", "HTTP/1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cloudapi::net::testing
