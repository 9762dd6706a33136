// The object-storage signer: the exact text it signs for the requests of a
// multipart upload, the signature checked against the openssl tool, the
// Date on a fixed clock, URLs, and refused header values.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "storages/alioss/oss_client.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::alioss {

using cloudapi::http_client::HttpHeaders;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;

namespace {

// Checks the object store's signer against an outside reference: the openssl command computes an
// HMAC-SHA1 over the signed text, and the result must equal the signature in the Authorization
// header. The tests call sign_oss_request first, which fills in the headers, and then
// oss_string_to_sign on those same headers, so the order of the two calls matters. Dates, URLs,
// digests and the choice of sub-resources are checked on their own with plain values. TAVRIN_HOME
// must name a writable directory, and openssl must be on the path.
std::string openssl_hmac_sha1(const std::string& key, const std::string& text) {
    // The text travels through a file: it holds line feeds.
    const std::string path = std::string(std::getenv("TAVRIN_HOME")) + "/oss-string-to-sign";
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    // With -binary openssl writes the raw digest, and base64 -A puts its text on one line without
    // a line feed, so it compares directly with the header. The key stands between single quotes
    // and so must not contain one.
    const std::string command = "openssl dgst -sha1 -hmac '" + key + "' -binary < '" + path + "' | openssl base64 -A";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

// The defaults explain why /bkt/ and x-oss-security-token:tok recur in the expected texts. The two
// null arguments are enough because the tests only sign and build URLs.
OssClient client(std::string bucket = "bkt", std::string endpoint = "oss-cn-shenzhen.aliyuncs.com",
                 std::string token = "tok") {
    return create_oss_client("AKID", "secret", std::move(endpoint), std::move(token), std::move(bucket), nullptr,
                             nullptr);
}

TEST(OssSigning, StringsToSign) {
    const std::string date = "Thu, 02 Jan 2025 03:04:05 GMT";
    struct Case {
        std::string name;
        OssClient oss;
        std::string verb;
        std::string query;
        HttpHeaders headers;
        std::string expected;
    };
    // After the verb come Content-MD5, an empty content type, the date, the x-oss- headers in
    // lower case and sorted, and the resource. Sub-resources are sorted too, so uploads&sequential
    // turns into sequential&uploads, while part-number-marker=0 is left out because it is not one.
    // An empty token still gives its header line, and an empty bucket reduces the resource to a
    // slash without the key.
    const std::vector<Case> cases = {
        {"initiate", client(), "POST", "uploads&sequential", {},
         "POST\n\n\n" + date + "\nx-oss-security-token:tok\n/bkt/dir/k.bin?sequential&uploads"},
        {"part", client(), "PUT", "partNumber=3&uploadId=U1", {{"Content-MD5", "MD5=="}},
         "PUT\nMD5==\n\n" + date + "\nx-oss-security-token:tok\n/bkt/dir/k.bin?partNumber=3&uploadId=U1"},
        {"list", client(), "GET", "uploadId=U1&part-number-marker=0", {},
         "GET\n\n\n" + date + "\nx-oss-security-token:tok\n/bkt/dir/k.bin?uploadId=U1"},
        {"complete", client(), "POST", "uploadId=U1",
         {{"X-OSS-Hash-SHA1", "ABC"}, {"x-oss-callback-var", "dmFy"}, {"x-oss-callback", "Y2I="}},
         "POST\n\n\n" + date +
             "\nx-oss-callback:Y2I=\nx-oss-callback-var:dmFy\nx-oss-hash-sha1:ABC\nx-oss-security-token:tok\n"
             "/bkt/dir/k.bin?uploadId=U1"},
        {"empty token", client("bkt", "h", ""), "GET", "", {},
         "GET\n\n\n" + date + "\nx-oss-security-token:\n/bkt/dir/k.bin"},
        {"empty bucket", client(""), "GET", "acl", {}, "GET\n\n\n" + date + "\nx-oss-security-token:tok\n/?acl"},
    };
    ManualClock manual;
    ScopedClock scoped(manual);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaders headers = c.headers;
        ASSERT_TRUE(sign_oss_request(c.oss, c.verb, "dir/k.bin", c.query, headers));
        // The signer's own Date, replaced by a fixed one to compare the text.
        EXPECT_EQ(headers.get("Date")->size(), date.size());
        headers.set("Date", date);
        const std::string text = oss_string_to_sign(c.oss, c.verb, "dir/k.bin", c.query, headers);
        EXPECT_EQ(text, c.expected);
        // The first set now carries a replaced date that its signature does not cover, so a second
        // set is signed and left as it is for openssl.
        HttpHeaders again = c.headers;
        ASSERT_TRUE(sign_oss_request(c.oss, c.verb, "dir/k.bin", c.query, again));
        const std::string signed_text = oss_string_to_sign(c.oss, c.verb, "dir/k.bin", c.query, again);
        EXPECT_EQ(again.get("Authorization"), "OSS AKID:" + openssl_hmac_sha1("secret", signed_text));
    }
}

TEST(OssSigning, DateAndUrlsAndDigests) {
    // 1735787045 seconds are 20090 whole days plus 11045 seconds, which is 3 h 4 min 5 s. 20090 is
    // a multiple of 7, so the weekday is Thursday, as on the first day of 1970.
    const FileTime instant = kUnixEpochFileTime + 1735787045ULL * kFileTimeTicksPerSecond;  // 2025-01-02 03:04:05
    EXPECT_EQ(oss_date(instant), "Thu, 02 Jan 2025 03:04:05 GMT");
    EXPECT_EQ(oss_date(kUnixEpochFileTime), "Thu, 01 Jan 1970 00:00:00 GMT");

    // The bucket goes in front of the host, https is the default scheme, the space in the key is
    // not escaped, and the question mark stays even when the query is empty.
    EXPECT_EQ(build_oss_url(client("b", "https://h.example"), "k/x y", ""), "https://b.h.example/k/x y?");
    EXPECT_EQ(build_oss_url(client("b", "h.example"), "k", "uploads"), "https://b.h.example/k?uploads");
    EXPECT_EQ(build_oss_url(client("b", "http://127.0.0.1:9"), "k", "a=1"), "http://b.127.0.0.1:9/k?a=1");

    EXPECT_EQ(oss_content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(oss_content_md5("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
    // A bare name and a name with a value both count, and case matters.
    EXPECT_TRUE(is_oss_sub_resource("uploadId=1"));
    EXPECT_TRUE(is_oss_sub_resource("uploads"));
    EXPECT_FALSE(is_oss_sub_resource("part-number-marker=0"));
    EXPECT_FALSE(is_oss_sub_resource("UploadId=1"));
}

TEST(OssSigning, ControlCharactersAreRefusedUnsent) {
    HttpHeaders headers{{"x-oss-callback", "a\nb"}};
    // Signing fails before an Authorization header is written, so the set cannot pass for a signed
    // one.
    EXPECT_EQ(sign_oss_request(client(), "POST", "k", "", headers).error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(headers.contains("Authorization"));
    HttpHeaders clean;
    // The token comes from the client and not from the caller's headers, yet it is checked as
    // well, since it becomes a header value.
    EXPECT_FALSE(sign_oss_request(client("b", "h", "tok\r\nX: y"), "GET", "k", "", clean));
}

}  // namespace
}  // namespace cloudapi::storages::alioss
