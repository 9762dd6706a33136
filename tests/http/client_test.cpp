// The HTTP client against the fake server: what goes on the wire, what comes
// back, bodies of every kind, redirects, time-outs and refused input.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::http_client::HttpHeaders;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::run;

// A reply with its body read to the end, so tests can compare plain values once the response is
// gone.
struct Fetched {
    std::uint16_t status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string body;
};

// The client is taken by value, so the coroutine's frame keeps it alive until the body has been
// read. An error while sending and an error while reading the body both come out as a failed
// result.
Task<Result<Fetched>> fetch(std::shared_ptr<Client> client, Request request) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    auto body = co_await response->bytes();
    if (!body) co_return fail(std::move(body.error()));
    co_return Fetched{response->status(), response->reason(), response->headers(), std::move(*body)};
}

// Blocks the test until the whole reply is in.
Result<Fetched> fetch_now(const std::shared_ptr<Client>& client, Request request) {
    return run(fetch(client, std::move(request)));
}

// Leaves the method at its default, which the GET routes below answer; tests for other methods set
// it afterwards.
Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// `client_` has the default options, and the tests below rely on what that means: redirects are
// returned rather than followed, and cookies are not kept.
class ClientTest : public ::testing::Test {
protected:
    FakeHttpServer server_;
    std::shared_ptr<Client> client_ = Client::create(ClientOptions{});

    // Fails the test unless exactly one request has arrived since the last `clear_requests`.
    // EXPECT doesn't stop the test, so an empty request is returned when there is none, instead of
    // reading the front of an empty vector.
    FakeRequest only_request() {
        auto all = server_.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? FakeRequest{} : all.front();
    }
};

TEST_F(ClientTest, SendsOnlyTheDefaultAcceptAndAsksForGzip) {
    server_.on("GET", "/plain", FakeResponse::text(200, "hello"));
    auto reply = fetch_now(client_, get(server_.url("/plain")));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->reason, "OK");
    EXPECT_EQ(reply->body, "hello");

    FakeRequest sent = only_request();
    EXPECT_EQ(sent.header("Accept"), "*/*");
    EXPECT_EQ(sent.header("Accept-Encoding"), "gzip");
    // `header` gives an empty optional for a header that was not sent, so these three must be
    // absent and not merely blank.
    EXPECT_FALSE(sent.header("User-Agent"));
    EXPECT_FALSE(sent.header("Content-Type"));
    EXPECT_FALSE(sent.header("Expect"));
}

TEST_F(ClientTest, AcceptEncodingOnlyWithoutRangeOrOwnEncoding) {
    server_.on("GET", "/file", FakeResponse::file("0123456789"));
    struct Case {
        const char* name;
        HttpHeaders headers;
        // Without a value the header must not be sent at all.
        std::optional<std::string> expected_encoding;
    };
    // A range counts bytes of the file as it is stored, so gzip is not asked for with it. An
    // encoding set by the caller is left alone, and an Accept set by the caller has no bearing on
    // gzip.
    std::vector<Case> cases{
        {"range", {{"Range", "bytes=2-4"}}, std::nullopt},
        {"own encoding", {{"Accept-Encoding", "identity"}}, "identity"},
        {"own accept", {{"accept", "text/plain"}}, "gzip"},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        Request request = get(server_.url("/file"));
        request.headers = c.headers;
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_TRUE(reply) << c.name;
        FakeRequest sent = only_request();
        EXPECT_EQ(sent.header("Accept-Encoding"), c.expected_encoding) << c.name;
        // The caller's lower-case "accept" must take the place of the default and not be sent
        // beside it.
        EXPECT_EQ(sent.header_values("Accept").size(), 1u) << c.name;
    }
    server_.clear_requests();
    Request ranged = get(server_.url("/file"));
    ranged.headers.set("Range", "bytes=2-4");
    auto reply = fetch_now(client_, std::move(ranged));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    // Both ends of a range are included, so 2-4 is three bytes.
    EXPECT_EQ(reply->body, "234");
}

TEST_F(ClientTest, GzipBodiesAreDecoded) {
    // gzip of "hello gzip world"
    const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48,
                                0xcd, 0xc9, 0xc9, 0x57, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28, 0xcf, 0x2f,
                                0xca, 0x49, 0x01, 0x00, 0x6b, 0x7d, 0xe8, 0xb7, 0x10, 0x00, 0x00, 0x00};
    // The length is passed because the data has zero bytes in it, at which a plain C string would
    // end.
    server_.on("GET", "/gz", FakeResponse::text(200, std::string(reinterpret_cast<const char*>(gz), sizeof gz))
                                 .with_header("Content-Encoding", "gzip"));
    auto reply = fetch_now(client_, get(server_.url("/gz")));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->body, "hello gzip world");
}

TEST_F(ClientTest, ErrorStatusesAreRepliesWithEveryHeader) {
    server_.on("GET", "/missing", FakeResponse::text(404, "not here")
                                      .with_reason("Gone Fishing")
                                      .with_header("Set-Cookie", "a=1")
                                      .with_header("Set-Cookie", "b=2")
                                      .with_header("ETag", "\"v1\""));
    // `send` succeeds with a 404: a status the server chose is a reply, not an error.
    auto response = run(client_->send(get(server_.url("/missing"))));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ(response->reason(), "Gone Fishing");
    EXPECT_EQ(response->etag(), "\"v1\"");
    // Names are looked up without regard to case, and repeated headers stay separate values in the
    // order they arrived.
    auto cookies = response->headers().get_all("set-cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "a=1");
    EXPECT_EQ(cookies[1], "b=2");
    auto text = run(response->text());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "not here");
}

// The server answers HEAD from the GET route, so the headers describe a body that never follows.
TEST_F(ClientTest, HeadRepliesCarryNoBody) {
    server_.on("GET", "/file", FakeResponse::file(std::string(5000, 'f')).with_header("ETag", "\"e\""));
    Request request = get(server_.url("/file"));
    request.method = "HEAD";
    auto response = run(client_->send(std::move(request)));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status(), 200);
    // The length is that of the body a GET would bring, though no byte of it is read below.
    EXPECT_EQ(response->content_length(), 5000u);
    EXPECT_EQ(response->etag(), "\"e\"");
    auto body = run(response->bytes());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "");
    EXPECT_EQ(only_request().method, "HEAD");
}

TEST_F(ClientTest, QueryFieldsAreAppendedInOrder) {
    server_.on("GET", "/q", FakeResponse::empty(204));
    Request request = get(server_.url("/q?first=1"));
    request.query = {{"b", "x y"}, {"a", "&=?/é"}, {"b", "2"}};
    ASSERT_TRUE(fetch_now(client_, std::move(request)));
    FakeRequest sent = only_request();
    // The query already in the URL stays in front. In the added fields a space becomes "+", "é"
    // becomes its two UTF-8 bytes %C3%A9, and "&", "=", "?" and "/" are escaped so they can't be
    // taken for separators. The repeated "b" is kept, not merged.
    EXPECT_EQ(sent.target, "/q?first=1&b=x+y&a=%26%3D%3F%2F%C3%A9&b=2");
}

TEST_F(ClientTest, UnsafeUrlBytesAreEncodedAndFragmentsDropped) {
    server_.on("GET", "*", FakeResponse::empty(204));
    ASSERT_TRUE(fetch_now(client_, get(server_.url("/a b/ü?x=\"1\"#frag"))));
    // In the URL itself a space becomes %20, not "+". Characters that give the URL its structure,
    // such as "/", "?" and "=", stay as they are, and the part from "#" on is not sent.
    EXPECT_EQ(only_request().target, "/a%20b/%C3%BC?x=%221%22");
}

// Each case must fail before anything goes out, which the empty request list at the end confirms.
TEST_F(ClientTest, RefusesWhatCannotBeSent) {
    struct Case {
        const char* name;
        Request request;
        ErrorKind kind;
    };
    std::vector<Case> cases;
    cases.push_back({"file scheme", get("file:///etc/passwd"), ErrorKind::InvalidUrl});
    cases.push_back({"ftp scheme", get("ftp://127.0.0.1/x"), ErrorKind::InvalidUrl});
    cases.push_back({"relative", get("/just/a/path"), ErrorKind::InvalidUrl});
    cases.push_back({"no host", get("http:///path"), ErrorKind::InvalidUrl});
    // A line break inside the URL would otherwise end the request line and start a header of its
    // own.
    cases.push_back({"newline in url", get(server_.url("/a\r\nX: y")), ErrorKind::InvalidUrl});
    Request bad_value = get(server_.url("/"));
    // The same for a header's value. The word "secret" is there for the check below.
    bad_value.headers.set("X-Token", "secret\r\nInjected: 1");
    cases.push_back({"header value", std::move(bad_value), ErrorKind::InvalidInput});
    Request bad_name = get(server_.url("/"));
    bad_name.headers.set("Bad Name", "v");
    cases.push_back({"header name", std::move(bad_name), ErrorKind::InvalidInput});
    Request bad_method = get(server_.url("/"));
    // A space would split the method and put a second target into the request line.
    bad_method.method = "GET /x";
    cases.push_back({"method", std::move(bad_method), ErrorKind::InvalidInput});
    // Not const, since each request is moved out of its case.
    for (auto& c : cases) {
        auto reply = fetch_now(client_, std::move(c.request));
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.name;
        // The error may name the trouble but must not repeat the refused header value, which could
        // be a credential.
        EXPECT_EQ(reply.error().display().find("secret"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, BodiesGoOutExactlyAsGiven) {
    server_.on("*", "*", FakeResponse::empty(201));
    auto file = testing::test_folder("bodies") / "body.bin";
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // request reads it.
    std::ofstream(file, std::ios::binary) << "0123456789abcdef";

    struct Case {
        const char* name;
        std::string method;
        http_client::RequestBody body;
        std::string expected;
        // Without a value the header must be absent, which is not the same as "0".
        std::optional<std::string> content_length;
    };
    std::vector<Case> cases;
    // The control byte counts like the others: 3 + 1 + 1 + 1 + 5 makes 11.
    cases.push_back({"post bytes", "POST", std::string("raw \x01 bytes"), "raw \x01 bytes", "11"});
    cases.push_back({"put bytes", "PUT", std::string(3 << 20, 'x'), std::string(3 << 20, 'x'),
                     std::to_string(3 << 20)});
    cases.push_back({"propfind bytes", "PROPFIND", std::string("<propfind/>"), "<propfind/>", "11"});
    // POST and PUT without a body still announce a length of 0, whereas MKCOL below sends no
    // length.
    cases.push_back({"empty post", "POST", std::monostate{}, "", "0"});
    cases.push_back({"empty put", "PUT", std::monostate{}, "", "0"});
    cases.push_back({"mkcol", "MKCOL", std::monostate{}, "", std::nullopt});
    // Offset first, then length: from byte 4, six bytes, "456789".
    cases.push_back({"file range", "PUT", http_client::FileBody{file, 4, 6}, "456789", "6"});
    // Without a length the body runs to the end of the file: 16 bytes less the offset of 10 leaves
    // 6.
    cases.push_back({"file rest", "POST", http_client::FileBody{file, 10, std::nullopt}, "abcdef", "6"});
    for (auto& c : cases) {
        server_.clear_requests();
        Request request = get(server_.url("/upload"));
        request.method = c.method;
        // Only the body is moved out; the name and the expected values are still needed below.
        request.body = std::move(c.body);
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
        FakeRequest sent = only_request();
        EXPECT_EQ(sent.method, c.method) << c.name;
        EXPECT_EQ(sent.body, c.expected) << c.name;
        EXPECT_EQ(sent.header("Content-Length"), c.content_length) << c.name;
        EXPECT_FALSE(sent.header("Content-Type")) << c.name;
        // libcurl by itself adds `Expect: 100-continue` to large uploads such as the 3 MiB one, so
        // the client has to suppress it.
        EXPECT_FALSE(sent.header("Expect")) << c.name;
    }
}

TEST_F(ClientTest, FileBodyOutsideTheFileIsRefused) {
    auto file = testing::test_folder("bodies") / "short.bin";
    std::ofstream(file, std::ios::binary) << "0123";
    // The file has four bytes. Five bytes from offset 2 would run to 7, offset 9 lies past the
    // end, and the last file doesn't exist.
    for (auto body : {http_client::FileBody{file, 2, 5}, http_client::FileBody{file, 9, std::nullopt},
                      http_client::FileBody{file.string() + ".missing", 0, std::nullopt}}) {
        Request request = get(server_.url("/upload"));
        request.method = "PUT";
        request.body = body;
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_FALSE(reply);
        // Either kind will do, as a bad range and an unreadable file are different failures.
        EXPECT_TRUE(reply.error().kind() == ErrorKind::InvalidInput || reply.error().kind() == ErrorKind::Io)
            << reply.error().display();
    }
    // The file is checked before a request goes out, so the server never sees a half-sent upload.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, FormsAndMultipartForms) {
    server_.on("POST", "*", FakeResponse::empty(200));
    Request form = get(server_.url("/form"));
    form.method = "POST";
    http_client::set_form_body(form, {{"name", "a b"}, {"x", "1&2"}});
    ASSERT_TRUE(fetch_now(client_, std::move(form)));
    FakeRequest sent = only_request();
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    // A space becomes "+", and the "&" inside a value becomes %26 so that it doesn't start a new
    // field.
    EXPECT_EQ(sent.body, "name=a+b&x=1%262");

    server_.clear_requests();
    auto file = testing::test_folder("multipart") / "part.txt";
    std::ofstream(file, std::ios::binary) << "file content";
    Request multipart = get(server_.url("/multipart"));
    multipart.method = "POST";
    // Each part has a name, its content, a file name and a type. A string is the content itself,
    // while a path stands for the content of that file.
    multipart.body = http_client::MultipartBody{{
        {"field", std::string("value"), std::nullopt, std::nullopt},
        {"upload", file, std::string("chosen.txt"), std::string("text/plain")},
    }};
    ASSERT_TRUE(fetch_now(client_, std::move(multipart)));
    sent = only_request();
    auto type = sent.header("Content-Type").value_or("");
    // Only the start is compared, because the boundary is not known to the test.
    EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // With neither file name nor type given, the blank line comes right after the name, so no
    // other part header may follow it.
    EXPECT_NE(sent.body.find("name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos) << sent.body;
    // The given name "chosen.txt" is sent in place of the file's own, "part.txt".
    EXPECT_NE(sent.body.find("name=\"upload\"; filename=\"chosen.txt\"\r\nContent-Type: text/plain\r\n\r\nfile content"),
              std::string::npos)
        << sent.body;
}

TEST_F(ClientTest, StreamedBodies) {
    server_.on("PUT", "*", FakeResponse::empty(201));
    struct Case {
        const char* name;
        // With a size the body goes out under Content-Length; without one it has to be chunked.
        std::optional<std::uint64_t> size;
        std::optional<std::string> content_length;
        std::optional<std::string> transfer_encoding;
    };
    for (const auto& c : {Case{"sized", 3 * 100000, "300000", std::nullopt},
                          Case{"chunked", std::nullopt, std::nullopt, "chunked"}}) {
        server_.clear_requests();
        // The count is shared with the producer and made anew in each case, so each body starts at
        // 'a'.
        auto pieces = std::make_shared<int>(0);
        Request request = get(server_.url("/stream"));
        request.method = "PUT";
        request.body = http_client::StreamBody{
            [pieces]() -> Task<Result<std::optional<std::string>>> {
                // An empty optional marks the end of the body. An empty string would not say the
                // same.
                if (*pieces == 3) co_return std::optional<std::string>();
                co_return std::optional<std::string>(std::string(100000, static_cast<char>('a' + (*pieces)++)));
            },
            c.size};
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
        FakeRequest sent = only_request();
        EXPECT_EQ(sent.body, std::string(100000, 'a') + std::string(100000, 'b') + std::string(100000, 'c'))
            << c.name;
        EXPECT_EQ(sent.header("Content-Length"), c.content_length) << c.name;
        EXPECT_EQ(sent.header("Transfer-Encoding"), c.transfer_encoding) << c.name;
    }
}

// A body that breaks off or doesn't match its announced size must fail the request, even though
// the server has a 201 ready for it.
TEST_F(ClientTest, StreamedBodyFailuresFailTheRequest) {
    server_.on("PUT", "*", FakeResponse::empty(201));
    struct Case {
        const char* name;
        int pieces;
        std::optional<std::uint64_t> size;
        bool producer_fails;
        ErrorKind kind;
    };
    // The producer's own error has to come through with its kind. The other two compare sizes: one
    // piece of 100 bytes against 500 announced, and pieces of 100 against 150, which the second
    // piece already exceeds.
    for (const auto& c : {Case{"producer error", 2, std::nullopt, true, ErrorKind::NotFound},
                          Case{"shorter than announced", 1, 500, false, ErrorKind::InvalidInput},
                          Case{"longer than announced", 3, 150, false, ErrorKind::InvalidInput}}) {
        auto given = std::make_shared<int>(0);
        Request request = get(server_.url("/stream"));
        request.method = "PUT";
        request.body = http_client::StreamBody{
            [given, c]() -> Task<Result<std::optional<std::string>>> {
                // After its pieces the producer either fails or ends the body normally.
                if (*given == c.pieces) {
                    if (c.producer_fails) co_return fail(ErrorKind::NotFound, "source vanished");
                    co_return std::optional<std::string>();
                }
                ++*given;
                co_return std::optional<std::string>(std::string(100, 'z'));
            },
            c.size};
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.name << ": " << reply.error().display();
    }
}

TEST_F(ClientTest, RedirectsFollowedOrReturned) {
    // Each hop leads to the next lower number and /hop/0 answers, so /hop/5 takes exactly five
    // redirects.
    server_.on("GET", "/hop/{n}", [this](const FakeRequest& r) {
        int n = std::stoi(r.param("n"));
        return n == 0 ? FakeResponse::text(200, "landed")
                      : FakeResponse::redirect(302, server_.url("/hop/" + std::to_string(n - 1)));
    });
    ClientOptions following;
    following.max_redirects = 5;
    auto follower = Client::create(following);

    struct Case {
        const char* name;
        std::shared_ptr<Client> client;
        int hops;
        std::optional<std::uint16_t> status;  // none: fails
        std::string body;
    };
    // Five hops just fit `max_redirects`. The sixth makes the whole fetch fail rather than
    // returning the last 302.
    for (const auto& c : {Case{"five followed", follower, 5, 200, "landed"},
                          Case{"six are too many", follower, 6, std::nullopt, ""},
                          Case{"not following", client_, 1, 302, ""}}) {
        auto reply = fetch_now(c.client, get(server_.url("/hop/" + std::to_string(c.hops))));
        if (!c.status) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError) << c.name;
            continue;
        }
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
        EXPECT_EQ(reply->status, *c.status) << c.name;
        // An empty expected body means that the body is not checked.
        if (!c.body.empty()) {
            EXPECT_EQ(reply->body, c.body) << c.name;
        }
        if (*c.status == 302) {
            // The unfollowed redirect is returned whole, so the caller can read where it leads.
            EXPECT_EQ(reply->headers.get("Location"), server_.url("/hop/0")) << c.name;
        }
    }
}

// 307 and 308 keep the method and the body, so the PUT has to be sent again in full to the new
// address.
TEST_F(ClientTest, StreamedBodiesGoAgainAfterA307Or308) {
    server_.on("PUT", "/moved/{code}", [this](const FakeRequest& r) {
        return FakeResponse::redirect(std::stoi(r.param("code")), server_.url("/landed"));
    });
    server_.on("PUT", "/landed", [](const FakeRequest& r) { return FakeResponse::text(201, r.body); });
    ClientOptions following;
    following.max_redirects = 5;
    auto follower = Client::create(following);
    const std::string whole = std::string(100000, 'a') + std::string(100000, 'b') + std::string(100000, 'c');
    struct Case {
        const char* name;
        int code;
        std::optional<std::uint64_t> size;
        bool restartable;
    };
    for (const auto& c : {Case{"307 sized", 307, 300000, true}, Case{"308 chunked", 308, std::nullopt, true},
                          Case{"307 without a restart", 307, 300000, false}}) {
        server_.clear_requests();
        auto restarts = std::make_shared<int>(0);
        // Each call gives a producer that starts at 'a' with its own count; the restart relies on
        // this to deliver the same bytes again.
        auto producer = [] {
            auto pieces = std::make_shared<int>(0);
            return http_client::BodyProducer([pieces]() -> Task<Result<std::optional<std::string>>> {
                if (*pieces == 3) co_return std::optional<std::string>();
                co_return std::optional<std::string>(std::string(100000, static_cast<char>('a' + (*pieces)++)));
            });
        };
        http_client::StreamBody body{producer(), c.size};
        // The last case leaves `restart` unset, so its body can be read only once.
        if (c.restartable) {
            body.restart = [restarts, producer] {
                ++*restarts;
                return producer();
            };
        }
        Request request = get(server_.url("/moved/" + std::to_string(c.code)));
        request.method = "PUT";
        request.body = std::move(body);
        auto reply = fetch_now(follower, std::move(request));
        // The redirect can't be followed without the body, and the caller gets an error instead of
        // the 307.
        if (!c.restartable) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError) << c.name;
            continue;
        }
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
        EXPECT_EQ(reply->status, 201) << c.name;
        // /landed echoes what it received. EXPECT_TRUE keeps 300000 characters out of a failure
        // message.
        EXPECT_TRUE(reply->body == whole) << c.name;
        // One redirect costs one restart, with or without an announced size.
        EXPECT_EQ(*restarts, 1) << c.name;
        const auto landed = server_.requests("PUT", "/landed");
        // Only requests to the final address are counted here, since the redirecting route has had
        // one of its own.
        ASSERT_EQ(landed.size(), 1u) << c.name;
        EXPECT_TRUE(landed[0].body == whole) << c.name;
    }
}

// No `restart` is needed here: the part comes from a file, which can be read again from its
// beginning.
TEST_F(ClientTest, FormFilePartsGoAgainAfterA307) {
    server_.on("POST", "/form-moved", FakeResponse::redirect(307, server_.url("/form-landed")));
    server_.on("POST", "/form-landed", [](const FakeRequest& r) { return FakeResponse::text(200, r.body); });
    ClientOptions following;
    following.max_redirects = 5;
    auto file = testing::test_folder("multipart") / "moved.bin";
    const std::string content(300000, 'q');
    std::ofstream(file, std::ios::binary) << content;
    Request request = get(server_.url("/form-moved"));
    request.method = "POST";
    request.body = http_client::MultipartBody{{{"upload", file, std::nullopt, std::nullopt}}};
    auto reply = fetch_now(Client::create(following), std::move(request));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 200);
    // Without a given name the file's own is used, and without a type the blank line follows
    // directly. The search covers the whole content, so a cut-off second sending would be noticed.
    EXPECT_NE(reply->body.find("filename=\"moved.bin\"\r\n\r\n" + content + "\r\n"), std::string::npos);
}

TEST_F(ClientTest, RedirectsNeverLeaveHttp) {
    // The redirect itself is a valid reply; only the scheme it leads to is refused, although
    // following is switched on.
    server_.on("GET", "/away", FakeResponse::redirect(302, "file:///etc/passwd"));
    ClientOptions following;
    following.max_redirects = 5;
    auto reply = fetch_now(Client::create(following), get(server_.url("/away")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError);
}

// The time-out runs on past the arrival of the headers: a body that trickles in is cut off like a
// reply that never starts.
TEST_F(ClientTest, TimeOutsCoverTheWholeBody) {
    server_.on("GET", "/slow-head", FakeResponse::text(200, "late").with_delay(std::chrono::seconds(20)));
    // Answers without a delay but pauses 100 ms between pieces of a 1 MiB body, so the 300 ms run
    // out while the body is being read.
    server_.on("GET", "/slow-body",
               FakeResponse::pattern(1 << 20).with_piece_delay(std::chrono::milliseconds(100)));
    for (const char* path : {"/slow-head", "/slow-body"}) {
        Request request = get(server_.url(path));
        request.timeout = std::chrono::milliseconds(300);
        auto reply = fetch_now(client_, std::move(request));
        ASSERT_FALSE(reply) << path;
        EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError) << path;
        // The payload carries curl's own result code, which tells a time-out from other failures
        // of the same kind.
        EXPECT_EQ(std::get<FacilityError>(reply.error().payload()).code, CURLE_OPERATION_TIMEDOUT) << path;
    }
}

TEST_F(ClientTest, RefusedConnectionIsAClientError) {
    // The port has no listener, so the connection is turned down at once and no time-out comes
    // into play.
    auto reply = fetch_now(client_, get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError);
    EXPECT_EQ(std::get<FacilityError>(reply.error().payload()).code, CURLE_COULDNT_CONNECT);
}

TEST_F(ClientTest, CookiesAreKeptOnlyWhenAskedFor) {
    server_.on("GET", "/login", FakeResponse::empty(204).with_header("Set-Cookie", "session=abc; Path=/"));
    server_.on("GET", "/after", FakeResponse::empty(204));
    // The option belongs to one client; `client_` takes the same route without it and must send no
    // cookie.
    ClientOptions with_store;
    with_store.cookie_store = true;
    struct Case {
        const char* name;
        std::shared_ptr<Client> client;
        std::optional<std::string> cookie;
    };
    for (const auto& c : {Case{"store", Client::create(with_store), "session=abc"},
                          Case{"no store", client_, std::nullopt}}) {
        server_.clear_requests();
        // The cookie is set by the first reply and can show up only on the second request, so both
        // must go through the same client.
        ASSERT_TRUE(fetch_now(c.client, get(server_.url("/login"))));
        ASSERT_TRUE(fetch_now(c.client, get(server_.url("/after"))));
        auto after = server_.requests("GET", "/after");
        ASSERT_EQ(after.size(), 1u);
        // Only the pair "session=abc" goes back; the path attribute is for the client and is not
        // returned.
        EXPECT_EQ(after[0].header("Cookie"), c.cookie) << c.name;
    }
}

TEST_F(ClientTest, HostPinsStayWithTheirClient) {
    server_.on("GET", "/pinned", FakeResponse::text(200, "pinned"));
    // Names under ".invalid" are reserved and never resolve, so this host can be reached through
    // the pin alone.
    std::string host = "pinned.invalid:" + std::to_string(server_.port());
    ClientOptions pinned;
    // An entry reads host:port:address, and the pin holds for that port only.
    pinned.resolve = {host + ":127.0.0.1"};
    auto reply = fetch_now(Client::create(pinned), get("http://" + host + "/pinned"));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->body, "pinned");
    // The pin changes where the connection goes, not the name the server is told.
    EXPECT_EQ(server_.requests()[0].header("Host"), host);

    // Tried after the pinned request on purpose: an address kept in a cache common to both clients
    // would make this succeed.
    auto unpinned = fetch_now(client_, get("http://" + host + "/pinned"));
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().kind(), ErrorKind::HttpClientError);
}

TEST_F(ClientTest, ConnectionsAreReused) {
    server_.on("GET", "*", FakeResponse::text(200, "x"));
    // One after another, each with its body read to the end, which frees the connection for the
    // next request.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch_now(client_, get(server_.url("/again"))));
    EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(ClientTest, BodiesReadIntoMemoryStopAtTheCallersLimit) {
    server_.on("GET", "/ten", FakeResponse::text(200, "0123456789"));
    // 5 + 5 + 1 bytes: the first two pieces fill a limit of 10 exactly and the third goes over it,
    // so the limit must apply to the sum and not to single pieces.
    server_.on("GET", "/pieces", FakeResponse::chunks(200, {"01234", "56789", "X"}));
    server_.on("GET", "/huge", FakeResponse::pattern(64u << 20));
    struct Case {
        const char* name;
        const char* path;
        std::size_t limit;
        std::optional<std::string> body;  // none: TooLarge
    };
    // A body as long as the limit is still allowed, so 10 bytes pass at 10 and fail at 9. A limit
    // of 0 means nothing may be read, not that there is no limit.
    for (const auto& c : {Case{"within", "/ten", 11, "0123456789"},
                          Case{"exactly the limit", "/ten", 10, "0123456789"},
                          Case{"one byte over", "/ten", 9, std::nullopt},
                          Case{"over in a later piece", "/pieces", 10, std::nullopt},
                          Case{"nothing allowed", "/ten", 0, std::nullopt},
                          Case{"far over", "/huge", 1000, std::nullopt}}) {
        auto response = run(client_->send(get(server_.url(c.path))));
        // `send` succeeds in each case; the limit counts only once the body is read.
        ASSERT_TRUE(response) << c.name << ": " << response.error().display();
        auto body = run(response->text(c.limit));
        if (c.body) {
            ASSERT_TRUE(body) << c.name << ": " << body.error().display();
            EXPECT_EQ(*body, *c.body) << c.name;
            continue;
        }
        ASSERT_FALSE(body) << c.name;
        // A kind of its own, so callers can tell an oversized body from a failed transfer.
        EXPECT_EQ(body.error().kind(), ErrorKind::TooLarge) << c.name;
        // The message names the limit, as in "larger than 10 bytes".
        EXPECT_NE(body.error().display().find("larger than " + std::to_string(c.limit) + " bytes"),
                  std::string::npos)
            << c.name << ": " << body.error().display();
    }
}

// The result is UTF-8 whatever the reply's charset, and neither bad bytes nor an unknown charset
// makes the reading fail.
TEST_F(ClientTest, TextIsDecodedByItsCharset) {
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::string expected;
    };
    // The two GBK characters of two bytes each become three bytes each in UTF-8. In the broken
    // text the stray \xff and the cut-off sequence \xe4\xbd each turn into one U+FFFD, written EF
    // BF BD. The literals are split before "b" because that letter would otherwise be read as part
    // of the hex escape.
    std::vector<Case> cases{
        {"utf-8 default", "caf\xc3\xa9", "text/plain", "caf\xc3\xa9"},
        {"gbk", "\xc4\xe3\xba\xc3", "text/plain; charset=GBK", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"latin-1 quoted", "caf\xe9", "text/html; charset=\"ISO-8859-1\"", "caf\xc3\xa9"},
        {"broken utf-8", "a\xff" "b\xe4\xbd", "application/json; charset=utf-8",
         "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {"unknown charset", "plain", "text/plain; charset=x-no-such", "plain"},
    };
    for (const auto& c : cases) {
        // The same route is registered anew in each round, and the latest answer has to be the one
        // served.
        server_.on("GET", "/text", FakeResponse::text(200, c.body, c.content_type));
        auto response = run(client_->send(get(server_.url("/text"))));
        ASSERT_TRUE(response) << c.name;
        auto text = run(response->text());
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace cloudapi
