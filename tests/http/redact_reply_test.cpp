// Reply text quoted in errors and log lines: the secrets the storages'
// replies carry (by JSON key, XML element, form field or query parameter)
// are masked, error and status codes stay readable, and a quoted body is a
// short excerpt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_client/redact.hpp"

namespace cloudapi::http_client {

using cloudapi::kit::address_without_query;
using cloudapi::kit::kReplyExcerptLimit;
using cloudapi::kit::redact_text;
using cloudapi::kit::reply_excerpt;
using cloudapi::kit::scrub_values;

namespace {

struct Planted {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::vector<std::string> kept;
};

TEST(RedactReplyTest, MasksPlantedSecretsAndKeepsErrorCodes) {
    const std::vector<Planted> cases{
        {"189 session renewal xml",
         "<userSession><res_code>0</res_code><sessionKey>SK-1</sessionKey><sessionSecret>SS-1</sessionSecret>"
         "<accessToken>AT-1</accessToken><familySessionKey attr=\"x\">FK-1</familySessionKey></userSession>",
         {"SK-1", "SS-1", "AT-1", "FK-1"},
         {"<res_code>0</res_code>"}},
        {"189 error xml", "<error><code>InvalidSessionKey</code><accessToken>AT-2</accessToken></error>",
         {"AT-2"},
         {"<code>InvalidSessionKey</code>"}},
        {"oss error xml",
         "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>PUT\n\n/b/o</StringToSign>"
         "<StringToSignBytes>50 55 54</StringToSignBytes><SignatureProvided>sig-1=</SignatureProvided>"
         "<OSSAccessKeyId>STS.key-1</OSSAccessKeyId><SecurityToken>tok-1</SecurityToken></Error>",
         {"PUT\n\n/b/o", "50 55 54", "sig-1=", "STS.key-1", "tok-1"},
         {"<Code>SignatureDoesNotMatch</Code>"}},
        {"json one-time codes and tokens",
         R"({"errorCode":"InvalidSessionKey","statusCode":401,"errcode":40001,"errno":-6,)"
         R"("auth_code":"ac-1","reset_code":"rc-1","verifyCode":"vc-1","code_verifier":"cv-1",)"
         R"("sessionKey":"sk-2","accessKeyId":"ak-2","securityToken":"st-2","x_auth_key":"k-2"})",
         {"ac-1", "rc-1", "vc-1", "cv-1", "sk-2", "ak-2", "st-2", "k-2"},
         {R"("errorCode":"InvalidSessionKey")", R"("statusCode":401)", R"("errcode":40001)", R"("errno":-6)"}},
        {"token grant", R"({"access_token":"at-3","token_type":"bearer","expires_in":-5})", {"at-3"},
         {R"("token_type":"bearer")", R"("expires_in":-5)"}},
        {"form body",
         "res_code=0&email_code=123456&credential=cr-1&sessionSecret=ss-3",
         {"123456", "cr-1", "ss-3"},
         {"res_code=0"}},
        {"signed download url",
         "https://b.oss.example/o?OSSAccessKeyId=ak-4&Expires=1&Signature=sig-4&x-oss-security-token=st-4"
         "&X-Amz-Credential=cred-4&X-Amz-Signature=sig-5&auth_key=k-4&sign=s-4",
         {"ak-4", "sig-4", "st-4", "cred-4", "sig-5", "k-4", "s-4"},
         {"Expires=1"}},
    };
    for (const auto& c : cases) {
        const std::string shown = redact_text(c.text);
        for (const auto& secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << c.name << ": " << shown;
        for (const auto& kept : c.kept) EXPECT_NE(shown.find(kept), std::string::npos) << c.name << ": " << shown;
    }
}

TEST(RedactReplyTest, AnExcerptIsRedactedThenCut) {
    const std::string body = R"({"errorCode":"E1","accessToken":")" + std::string(5000, 'a') + R"("})";
    const std::string excerpt = reply_excerpt(body);
    EXPECT_EQ(excerpt, R"({"errorCode":"E1","accessToken":"<redacted>"})");
    const std::string long_body(5000, 'x');
    EXPECT_EQ(reply_excerpt(long_body), std::string(kReplyExcerptLimit, 'x') + "... (5000 bytes in all)");
}

// Excerpts end up in API replies, whose strings must be UTF-8.
TEST(RedactReplyTest, AnExcerptIsUtf8WhateverTheReply) {
    EXPECT_EQ(reply_excerpt("{\"message\":\"no access\x9a\"}"), "{\"message\":\"no access\xef\xbf\xbd\"}");
    EXPECT_EQ(reply_excerpt("caf\xc3"), "caf\xef\xbf\xbd");
}

TEST(RedactReplyTest, KnownValuesAreScrubbed) {
    EXPECT_EQ(scrub_values("failed: bad reply tok-123 for tok-123", {"tok-123", ""}),
              "failed: bad reply <redacted> for <redacted>");
}

TEST(RedactReplyTest, AddressesAreShownWithoutTheirQuery) {
    EXPECT_EQ(address_without_query("https://up.example/part?uploadId=1&Signature=s#f"), "https://up.example/part");
    EXPECT_EQ(address_without_query("https://u:p@up.example/part"), "https://<redacted>@up.example/part");
    EXPECT_EQ(address_without_query("https://up.example/part"), "https://up.example/part");
}

}  // namespace
}  // namespace cloudapi::http_client
