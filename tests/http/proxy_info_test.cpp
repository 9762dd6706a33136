// The stored form of proxy records, their strict reader, the cache key they
// form and the proxy address they give.
#include <gtest/gtest.h>

#include "http_client/proxy.hpp"
#include "http_client/proxy_info.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi {

using cloudapi::http_client::CloudAPIProxyInfo;
using cloudapi::http_client::ProxyType;
using cloudapi::http_client::hash_proxy_info;
using cloudapi::http_client::proxy_info_to_json;
using cloudapi::http_client::read_proxy_info;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::dump_compact_json;
using cloudapi::kit::parse_strict_json;

namespace {

TEST(ProxyInfoTest, WritesEveryKeyInOrder) {
    CloudAPIProxyInfo record{ProxyType::Socks5, "10.0.0.3", 1080, "me", std::nullopt};
    auto text = dump_compact_json(proxy_info_to_json(record));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"proxy_type":"Socks5","proxy_host":"10.0.0.3","proxy_port":1080,"proxy_username":"me",)"
              R"("proxy_password":null})");
    auto back = read_proxy_info(*parse_strict_json(*text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
}

TEST(ProxyInfoTest, ReadsStrictly) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<CloudAPIProxyInfo> expected;  // none: refused
        const char* error_part;
    };
    std::vector<Case> cases{
        {"minimal", R"({"proxy_type":"Http","proxy_host":"h","proxy_port":3128})",
         CloudAPIProxyInfo{ProxyType::Http, "h", 3128, std::nullopt, std::nullopt}, ""},
        {"nulls and unknown keys",
         R"({"proxy_type":"NoProxy","proxy_host":"","proxy_port":0,"proxy_username":null,"extra":[1,{"a":2}]})",
         CloudAPIProxyInfo{ProxyType::NoProxy, "", 0, std::nullopt, std::nullopt}, ""},
        {"empty texts stay", R"({"proxy_type":"System","proxy_host":"","proxy_port":0,"proxy_username":"","proxy_password":""})",
         CloudAPIProxyInfo{ProxyType::System, "", 0, "", ""}, ""},
        {"positional", R"(["Socks5","s",1080,"u","p"])",
         CloudAPIProxyInfo{ProxyType::Socks5, "s", 1080, "u", "p"}, ""},
        {"missing type", R"({"proxy_host":"h","proxy_port":1})", std::nullopt, "proxy_type"},
        {"missing host", R"({"proxy_type":"Http","proxy_port":1})", std::nullopt, "proxy_host"},
        {"missing port", R"({"proxy_type":"Http","proxy_host":"h"})", std::nullopt, "proxy_port"},
        {"letter case", R"({"proxy_type":"http","proxy_host":"h","proxy_port":1})", std::nullopt, "Socks5"},
        {"port too large", R"({"proxy_type":"Http","proxy_host":"h","proxy_port":65536})", std::nullopt, "proxy_port"},
        {"negative port", R"({"proxy_type":"Http","proxy_host":"h","proxy_port":-1})", std::nullopt, "proxy_port"},
        {"text port", R"({"proxy_type":"Http","proxy_host":"h","proxy_port":"80"})", std::nullopt, "proxy_port"},
        {"number user", R"({"proxy_type":"Http","proxy_host":"h","proxy_port":1,"proxy_username":5})", std::nullopt,
         "proxy_username"},
        {"not a record", R"("Http")", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto json = parse_strict_json(c.json);
        ASSERT_TRUE(json) << c.name;
        auto read = read_proxy_info(*json, ErrorKind::InvalidJsonString);
        if (c.expected) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().display();
            EXPECT_EQ(*read, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().kind(), ErrorKind::InvalidJsonString) << c.name;
            EXPECT_NE(read.error().display().find(c.error_part), std::string::npos) << read.error().display();
        }
    }
    EXPECT_FALSE(parse_strict_json(R"({"proxy_type":"Http","proxy_type":"Http","proxy_host":"h","proxy_port":1})"));
}

TEST(ProxyInfoTest, KeyEqualityAndHashCoverEveryField) {
    CloudAPIProxyInfo base{ProxyType::Http, "10.0.0.2", 3128, "u", "p"};
    std::vector<CloudAPIProxyInfo> variants{
        {ProxyType::Socks5, "10.0.0.2", 3128, "u", "p"},
        {ProxyType::Http, "10.0.0.20", 3128, "u", "p"},
        {ProxyType::Http, "10.0.0.2", 3129, "u", "p"},
        {ProxyType::Http, "10.0.0.2", 3128, std::nullopt, "p"},
        {ProxyType::Http, "10.0.0.2", 3128, "u", "P"},
        {ProxyType::Http, "10.0.0.2", 3128, "u", ""},
        {ProxyType::Http, "10.0.0.2", 3128, "u", std::nullopt},
    };
    EXPECT_EQ(hash_proxy_info(base), hash_proxy_info(CloudAPIProxyInfo(base)));
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        EXPECT_NE(hash_proxy_info(v), hash_proxy_info(base));
    }
    EXPECT_NE(hash_proxy_info(variants[5]), hash_proxy_info(variants[6]));
}

TEST(ProxyInfoTest, ProxyAddressOfARecord) {
    using http_client::ProxyConfig;
    auto http = http_client::proxy_config_from_record({ProxyType::Http, "10.0.0.2", 3128, "u", "p"});
    ASSERT_TRUE(http);
    EXPECT_EQ(http->mode, ProxyConfig::Mode::Fixed);
    EXPECT_EQ(http->address, "http://10.0.0.2:3128");
    EXPECT_EQ(http->username, "u");
    EXPECT_EQ(http->password, "p");

    auto user_only = http_client::proxy_config_from_record({ProxyType::Socks5, "proxy.lan", 1080, "u", std::nullopt});
    ASSERT_TRUE(user_only);
    EXPECT_EQ(user_only->address, "socks5://proxy.lan:1080");
    EXPECT_FALSE(user_only->username);
    EXPECT_FALSE(user_only->password);

    auto v6 = http_client::proxy_config_from_record({ProxyType::Http, "[::1]", 8080, std::nullopt, std::nullopt});
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, "http://[::1]:8080");

    EXPECT_EQ(http_client::proxy_config_from_record({ProxyType::System, "", 0, {}, {}})->mode, ProxyConfig::Mode::System);
    EXPECT_EQ(http_client::proxy_config_from_record({ProxyType::NoProxy, "ignored", 1, {}, {}})->mode,
              ProxyConfig::Mode::Direct);
}

}  // namespace
}  // namespace cloudapi
