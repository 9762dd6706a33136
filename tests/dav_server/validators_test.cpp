// The conditional headers and the answers clients lean on (Date, PROPFIND
// of a file at any depth, PUT below a file), asked of the share and of
// apache2 alike, row by row: the share must answer each as apache2 does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "dav_server/dav_service.hpp"
#include "support/webdav_servers.hpp"

namespace dav_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// One server: its port, its share's request path and its Authorization.
struct Peer {
    std::uint16_t port = 0;
    std::string base;
    std::string authorization;

    HttpReply ask(const std::string& method, const std::string& name, std::map<std::string, std::string> headers,
                  const std::string& body = {}) const {
        headers.emplace("Authorization", authorization);
        return http_request(port, method, base + name, headers, body);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port) + base + name;
    }
};

struct Row {
    std::string what;
    std::string method;
    // Headers of the request; "{etag}" stands for the file's current tag and
    // "{dest}" for the address of another name on the same server.
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    // Asked of a path below the row's file instead of the file itself.
    bool below = false;
    // Where apache2 answers otherwise: a PUT below a file is a conflict
    // (RFC 4918 9.7.1), which apache2 answers 404.
    int apache_status = 0;
};

std::string filled(std::string text, const std::string& etag, const std::string& dest) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{etag}", etag}, {"{dest}", dest}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
    }
    return text;
}

const char* const kLockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";
const char* const kPatchBody =
    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname>x</D:displayname>"
    "</D:prop></D:set></D:propertyupdate>";

TEST(DavValidators, EveryMethodAnswersTheConditionalHeadersAsApacheDoes) {
    std::optional<WebDavTestServer> apache;
    try {
        apache.emplace(WebDavTestServer::Kind::Apache);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "apache2 does not start here: " << e.what();
    }
    DavService service("validators");
    service.start();
    const std::string credentials = apache->user() + ":" + apache->password();
    const Peer theirs{apache->port(), "/dav/",
                      "Basic " + cloudapi::crypt::base64_encode(std::span(
                                     reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()))};
    const Peer ours{service.port(), "/dav/local/", service.authorization()};

    const std::vector<Row> rows = {
        {"DELETE with a stale tag", "DELETE", {{"If-Match", "\"stale\""}}, "", 412},
        {"DELETE of an existing file with If-None-Match *", "DELETE", {{"If-None-Match", "*"}}, "", 412},
        {"DELETE of an existing file with If-Match *", "DELETE", {{"If-Match", "*"}}, "", 204},
        {"MOVE with a stale tag", "MOVE", {{"If-Match", "\"stale\""}, {"Destination", "{dest}"}}, "", 412},
        {"MOVE with If-None-Match *", "MOVE", {{"If-None-Match", "*"}, {"Destination", "{dest}"}}, "", 412},
        {"COPY with a stale tag", "COPY", {{"If-Match", "\"stale\""}, {"Destination", "{dest}"}}, "", 412},
        {"COPY with If-None-Match *", "COPY", {{"If-None-Match", "*"}, {"Destination", "{dest}"}}, "", 412},
        {"PROPPATCH with a stale tag", "PROPPATCH", {{"If-Match", "\"stale\""}}, kPatchBody, 412},
        {"PROPPATCH with If-None-Match *", "PROPPATCH", {{"If-None-Match", "*"}}, kPatchBody, 412},
        {"LOCK with a stale tag", "LOCK", {{"If-Match", "\"stale\""}}, kLockBody, 412},
        {"LOCK with If-None-Match *", "LOCK", {{"If-None-Match", "*"}}, kLockBody, 412},
        {"PUT over an existing file with If-None-Match *", "PUT", {{"If-None-Match", "*"}}, "new", 412},
        {"GET with the current tag made weak (If-Match compares strongly)", "GET", {{"If-Match", "W/{etag}"}}, "", 412},
        {"GET with the current tag in If-None-Match", "GET", {{"If-None-Match", "{etag}"}}, "", 304},
        {"PROPFIND of a file at infinite depth", "PROPFIND", {{"Depth", "infinity"}}, "", 207},
        {"PUT below a file", "PUT", {}, "new", 409, true, 404},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string name = "row" + std::to_string(i) + ".txt";
        std::vector<int> answers;
        for (const Peer* peer : {&theirs, &ours}) {
            ASSERT_EQ(peer->ask("PUT", name, {}, "content of " + name).status, 201) << row.what;
            const std::string etag = peer->ask("HEAD", name, {}).header("etag");
            ASSERT_FALSE(etag.empty()) << row.what;
            std::map<std::string, std::string> headers;
            for (const auto& [key, value] : row.headers) headers[key] = filled(value, etag, peer->url("moved" + name));
            const auto reply = peer->ask(row.method, row.below ? name + "/inner.txt" : name, headers, row.body);
            answers.push_back(reply.status);
            EXPECT_FALSE(reply.header("date").empty()) << row.what << " on port " << peer->port;
        }
        EXPECT_EQ(answers[0], row.apache_status == 0 ? row.status : row.apache_status) << row.what << ": apache2";
        EXPECT_EQ(answers[1], row.status) << row.what << ": the share";
    }
}

}  // namespace
}  // namespace dav_test
