// What request logs may show: secrets masked wherever they appear, long
// texts cut without splitting a character.
#include <gtest/gtest.h>

#include "http_client/redact.hpp"

namespace cloudapi::http_client {

using cloudapi::kit::cut_text;
using cloudapi::kit::is_secret_name;
using cloudapi::kit::redact_text;

namespace {

TEST(RedactTest, MasksSecretsWhereverTheyAppear) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases{
        {"query", "https://api.example/list?cid=0&access_token=abc.def&limit=5",
         "https://api.example/list?cid=0&access_token=<redacted>&limit=5"},
        {"query case", "https://h/p?Refresh_Token=xyz", "https://h/p?Refresh_Token=<redacted>"},
        // A value may hold "/" (base64 does): the mask runs to the next separator.
        {"path parameter", "https://h/app;jsessionid=1A2B3C/index?x=1", "https://h/app;jsessionid=<redacted>?x=1"},
        {"path pair", "https://h/v1/sign/password=hun/ter2", "https://h/v1/sign/password=<redacted>"},
        {"user information", "https://alice:hunter2@dav.example/remote.php",
         "https://<redacted>@dav.example/remote.php"},
        {"form body", "user=bob&passwd=5f4dcc3b&remember=1", "user=bob&passwd=<redacted>&remember=1"},
        {"json strings",
         R"({"code":0,"data":{"access_token":"eyJ.x.y","expires_in":7200,"refresh_token":"r-1"}})",
         R"({"code":<redacted>,"data":{"access_token":"<redacted>","expires_in":7200,"refresh_token":"<redacted>"}})"},
        {"json escapes", R"({"password": "a\"b", "name": "n"})", R"({"password": "<redacted>", "name": "n"})"},
        {"json number secret", R"({"pwd_md5": 12345, "ok": true})", R"({"pwd_md5": <redacted>, "ok": true})"},
        {"json nested object kept", R"({"session": {"id": 1}})", R"({"session": {"id": 1}})"},
        {"bearer", "auth failed for Bearer abc123def, retry", "auth failed for Bearer <redacted>, retry"},
        {"cookie pair", "Cookie: UID=42; CID=abc", "Cookie: UID=42; CID=abc"},
        {"set cookie named session", "sessionid=deadbeef; Path=/", "sessionid=<redacted>; Path=/"},
        {"nothing secret", "https://h/files?page=2&order=name", "https://h/files?page=2&order=name"},
        {"token word alone", "token expired", "token expired"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.expected) << c.name;
}

TEST(RedactTest, PairListsShowNamesAndMaskSecretValues) {
    FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", "r-secret"}, {"note", "a \"quoted\" x"},
                      {"client_secret", "s"}, {"redirect", "https://u:pw@h/cb"}};
    EXPECT_EQ(redacted_pairs(fields),
              R"([("grant_type", "refresh_token"), ("refresh_token", "<redacted>"), ("note", "a \"quoted\" x"), )"
              R"(("client_secret", "<redacted>"), ("redirect", "https://<redacted>@h/cb")])");
    EXPECT_EQ(redacted_pairs({}), "[]");
}

TEST(RedactTest, CutsLongTextsOnCharacterBoundaries) {
    EXPECT_EQ(cut_text("short", 10), "short");
    EXPECT_EQ(cut_text("0123456789", 10), "0123456789");
    EXPECT_EQ(cut_text("0123456789ab", 10), "0123456789... (12 bytes in all)");
    // "é" is two bytes; a cut inside it steps back before it.
    EXPECT_EQ(cut_text("abcd\xc3\xa9xyz", 5), "abcd... (9 bytes in all)");
}

TEST(RedactTest, SecretNames) {
    for (const char* name : {"access_token", "X-Auth-Token", "password", "user_passwd", "pwd", "client_secret",
                             "Authorization", "cookie", "PHPSESSID", "sessionid", "api_key", "code", "key", "code_verifier"}) {
        EXPECT_TRUE(is_secret_name(name)) << name;
    }
    for (const char* name : {"name", "cid", "keyword", "expires_in", "page", "file_id", "errcode"}) {
        EXPECT_FALSE(is_secret_name(name)) << name;
    }
}

}  // namespace
}  // namespace cloudapi::http_client
