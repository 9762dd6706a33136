// Basic and Digest authentication against a fake server that checks the
// credentials as a real one would.
#include <map>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::HttpAuth;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::run;

// Gives lower-case hex, the form in which Digest puts one hash into the text of the next. The high
// half of each byte comes first, so 0x3f becomes "3f".
std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

// The name="value" (or name=value) parameters of a Digest header.
std::map<std::string, std::string> digest_params(std::string_view text) {
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        std::size_t eq = text.find('=', i);
        // What is left without an equals sign is ignored.
        if (eq == std::string_view::npos) break;
        std::string name(text.substr(i, eq - i));
        std::size_t start = eq + 1;
        std::string value;
        // A quoted value runs to its closing quote, so commas inside it belong to the value.
        // `uri="/a,b", nc=00000001` gives "/a,b" and "00000001".
        if (start < text.size() && text[start] == '"') {
            std::size_t end = text.find('"', start + 1);
            value = std::string(text.substr(start + 1, end - start - 1));
            i = end + 1;
        } else {
            // An unquoted value ends at the next comma or at the end of the text.
            std::size_t end = text.find(',', start);
            value = std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
            i = end == std::string_view::npos ? text.size() : end;
        }
        params[name] = value;
    }
    return params;
}

// Works out the response hash from the password it is given and the parameters the client sent,
// then compares. A missing or wrong answer gets the challenge again.
FakeResponse digest_guard(const FakeRequest& request, const std::string& user, const std::string& password) {
    auto challenge = FakeResponse::text(401, "who are you").with_header(
        "WWW-Authenticate", "Digest realm=\"tavrin\", qop=\"auth\", nonce=\"n0nce42\", algorithm=MD5");
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Digest ")) return challenge;
    // Skips the seven characters of "Digest ".
    auto p = digest_params(std::string_view(*header).substr(7));
    // The realm in the middle must be the one named in the challenge, as the client hashes what it
    // was told.
    std::string ha1 = md5_hex(user + ":tavrin:" + password);
    std::string ha2 = md5_hex(request.method + ":" + p["uri"]);
    // The nonce is taken from the answer itself, which lets `stale_once_guard` pass on answers
    // made for its own second nonce.
    std::string expected = md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    // The client's uri must equal the request target, query included, so "/private" would not do
    // for "/private?x=1". A parameter that is absent reads as an empty string here.
    if (p["username"] != user || p["response"] != expected || p["uri"] != request.target) return challenge;
    // Echoes the body, so a test can tell what arrived with the accepted request.
    return FakeResponse::text(200, "welcome " + request.body);
}

struct AuthCase {
    const char* name;
    std::string method;
    std::string body;
    std::string password;
    std::uint16_t status;
};

TEST(AuthTest, DigestAnswersTheChallenge) {
    FakeHttpServer server;
    server.on("*", "/private", [](const FakeRequest& r) { return digest_guard(r, "alice", "wonder land"); });
    ClientOptions following;
    following.max_redirects = 5;
    // Run with and without redirect following, as the answer to a challenge must not depend on
    // that option.
    for (const auto& client : {Client::create(ClientOptions{}), Client::create(following)}) {
        for (const auto& c : {AuthCase{"get", "GET", "", "wonder land", 200},
                              AuthCase{"post with body", "POST", "payload", "wonder land", 200},
                              AuthCase{"wrong password", "GET", "", "nope", 401}}) {
            // The count below is for one case alone.
            server.clear_requests();
            Request request;
            request.method = c.method;
            request.url = server.url("/private?x=1");
            if (!c.body.empty()) request.body = c.body;
            request.auth = HttpAuth{HttpAuth::Scheme::Digest, "alice", c.password};
            auto response = run(client->send(std::move(request)));
            ASSERT_TRUE(response) << c.name << ": " << response.error().display();
            EXPECT_EQ(response->status(), c.status) << c.name;
            auto text = run(response->text());
            ASSERT_TRUE(text) << c.name;
            if (c.status == 200) {
                EXPECT_EQ(*text, "welcome " + c.body) << c.name;
            }
            // One request draws the challenge and one answers it. With the wrong password there
            // are also just two: the second 401 is returned to the caller instead of being
            // answered again.
            EXPECT_EQ(server.requests().size(), 2u) << c.name;
        }
    }
}

// curl asks for the challenge with an empty body first; a body sent with
// an answer the server finds stale has to go again.
FakeResponse stale_once_guard(const FakeRequest& request) {
    // `stale=true` tells the client that only the nonce was refused, so it may try once more with
    // the same password.
    auto challenge = [](const char* nonce, bool stale) {
        return FakeResponse::text(401, "who are you")
            .with_header("WWW-Authenticate",
                         fmt::format("Digest realm=\"tavrin\", qop=\"auth\", nonce=\"{}\", algorithm=MD5{}", nonce,
                                     stale ? ", stale=true" : ""));
    };
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Digest ")) return challenge("first", false);
    auto p = digest_params(std::string_view(*header).substr(7));
    // The first answer is turned down without checking its hash; only one with another nonce
    // reaches `digest_guard`.
    if (p["nonce"] == "first") return challenge("second", true);
    return digest_guard(request, "alice", "wonder land");
}

TEST(AuthTest, DigestSendsAStreamedBodyAgain) {
    FakeHttpServer server;
    server.on("*", "/private", stale_once_guard);
    // Each call makes a producer with a count of its own, so a restarted body begins again at 'k'.
    auto piece_producer = [] {
        auto given = std::make_shared<int>(0);
        return http_client::BodyProducer([given]() -> Task<Result<std::optional<std::string>>> {
            // An empty optional ends the body, after four pieces of 50000 bytes, 'k' to 'n'. That
            // makes the 200000 bytes announced below.
            if (*given == 4) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::string(50000, static_cast<char>('k' + (*given)++)));
        });
    };
    const std::string whole = std::string(50000, 'k') + std::string(50000, 'l') + std::string(50000, 'm') +
                              std::string(50000, 'n');
    struct Case {
        const char* method;
        bool restartable;
    };
    for (const auto& c : {Case{"PUT", true}, Case{"POST", true}, Case{"PUT", false}}) {
        server.clear_requests();
        auto restarts = std::make_shared<int>(0);
        http_client::StreamBody body{piece_producer(), 200000};
        if (c.restartable) {
            // Hands the client a new producer, because the old one has already been read from.
            body.restart = [restarts, piece_producer] {
                ++*restarts;
                return piece_producer();
            };
        }
        Request request;
        request.method = c.method;
        request.url = server.url("/private");
        request.body = std::move(body);
        request.auth = HttpAuth{HttpAuth::Scheme::Digest, "alice", "wonder land"};
        auto response = run(Client::create(ClientOptions{})->send(std::move(request)));
        // Without `restart` the pieces already sent can't be had again, so the second challenge
        // ends in an error and not in a 401 reply.
        if (!c.restartable) {
            ASSERT_FALSE(response) << c.method;
            EXPECT_EQ(response.error().kind(), ErrorKind::HttpClientError) << c.method;
            continue;
        }
        ASSERT_TRUE(response) << c.method << ": " << response.error().display();
        EXPECT_EQ(response->status(), 200) << c.method;
        auto text = run(response->text());
        ASSERT_TRUE(text) << c.method;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print 200000 characters.
        EXPECT_TRUE(*text == "welcome " + whole) << c.method;
        // The opening request has no body and uses up nothing; the body goes out with the stale
        // answer and once more with the good one. Hence three requests but a single restart.
        EXPECT_EQ(*restarts, 1) << c.method;
        EXPECT_EQ(server.requests().size(), 3u) << c.method;
    }
}

TEST(AuthTest, BasicGoesWithTheFirstRequest) {
    FakeHttpServer server;
    server.on("GET", "/basic", [](const FakeRequest& r) {
        return FakeResponse::text(200, r.header("Authorization").value_or("none"));
    });
    Request request;
    request.url = server.url("/basic");
    request.auth = HttpAuth{HttpAuth::Scheme::Basic, "bob", "p:ss"};
    auto response = run(Client::create(ClientOptions{})->send(std::move(request)));
    ASSERT_TRUE(response);
    // Base64 of "bob:p:ss". The colon in the password stays as it is, because only the first colon
    // separates the name.
    EXPECT_EQ(run(response->text()).value_or(""), "Basic Ym9iOnA6c3M=");
    // No 401 round comes first: the credentials are on the opening request.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace cloudapi
