// Requests through real proxies on loopback: tinyproxy for HTTP (it marks
// what it forwards with a Via field) and microsocks for SOCKS5, and the
// proxy environment of the system.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::http_client::CloudAPIProxyInfo;
using cloudapi::http_client::ProxyType;
using cloudapi::http_client::get_http_client;
using cloudapi::http_client::proxy_type_name;
using cloudapi::http_client::shared_client_options;
using cloudapi::kit::ErrorKind;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::ProxyConfig;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::run;

struct Outcome {
    bool sent = false;
    std::uint16_t status = 0;
    bool via_proxy = false;
    std::string error;
};

class ProxyTest : public ::testing::Test {
protected:
    ProxyTest() {
        for (auto* server : {&plain_, &tls_}) {
            server->on("GET", "/where", [](const testing::FakeRequest& r) {
                return FakeResponse::text(200, r.header("Via").value_or("direct"));
            });
        }
    }

    Outcome fetch(const std::shared_ptr<Client>& client, const std::string& url) {
        Request request;
        request.url = url;
        auto response = run(client->send(std::move(request)));
        if (!response) return {.sent = false, .status = 0, .via_proxy = false, .error = response.error().display()};
        auto body = run(response->text());
        return {.sent = true,
                .status = response->status(),
                .via_proxy = body && response->status() == 200 && *body != "direct",
                .error = {}};
    }

    static CloudAPIProxyInfo record(ProxyType type, std::uint16_t port, std::optional<std::string> user = {},
                                    std::optional<std::string> password = {}) {
        return CloudAPIProxyInfo{type, "127.0.0.1", port, std::move(user), std::move(password)};
    }

    std::shared_ptr<Client> trusting_client(ProxyConfig proxy) {
        ClientOptions options;
        options.proxy = std::move(proxy);
        options.trusted_certificates_pem = tls_.certificate_pem();
        return Client::create(options);
    }

    FakeHttpServer plain_;
    FakeHttpServer tls_{FakeHttpServer::Options{.tls = true}};
};

TEST_F(ProxyTest, HttpProxyCarriesEveryRequest) {
    auto proxy = testing::start_tinyproxy("http-open");
    auto through = get_http_client(true, true, record(ProxyType::Http, proxy->port()));
    Outcome outcome = fetch(through, plain_.url("/where"));
    ASSERT_TRUE(outcome.sent) << outcome.error;
    EXPECT_TRUE(outcome.via_proxy);

    Outcome direct = fetch(get_http_client(true, true, record(ProxyType::NoProxy, proxy->port())),
                           plain_.url("/where"));
    ASSERT_TRUE(direct.sent) << direct.error;
    EXPECT_FALSE(direct.via_proxy);
}

TEST_F(ProxyTest, HttpProxyCredentialsOnlyWhenBothAreGiven) {
    auto proxy = testing::start_tinyproxy("http-auth", "proxyuser", "s3cr3t-pw");
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::uint16_t status;
    };
    for (const auto& c : {Case{"both", "proxyuser", "s3cr3t-pw", 200},
                          Case{"user only", "proxyuser", std::nullopt, 407},
                          Case{"password only", std::nullopt, "s3cr3t-pw", 407},
                          // tinyproxy answers wrong credentials with 401.
                          Case{"wrong password", "proxyuser", "nope", 401}}) {
        auto client = get_http_client(true, true, record(ProxyType::Http, proxy->port(), c.user, c.password));
        Outcome outcome = fetch(client, plain_.url("/where"));
        ASSERT_TRUE(outcome.sent) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.status, c.status) << c.name;
    }
}

TEST_F(ProxyTest, HttpsGoesThroughTheHttpProxyTunnel) {
    auto proxy = testing::start_tinyproxy("https-tunnel", "tunnel", "secret");
    ProxyConfig with_credentials{ProxyConfig::Mode::Fixed, "http://127.0.0.1:" + std::to_string(proxy->port()),
                                 "tunnel", "secret"};
    Outcome outcome = fetch(trusting_client(with_credentials), tls_.url("/where"));
    ASSERT_TRUE(outcome.sent) << outcome.error;
    EXPECT_EQ(outcome.status, 200);

    ProxyConfig without = with_credentials;
    without.username.reset();
    without.password.reset();
    Outcome refused = fetch(trusting_client(without), tls_.url("/where"));
    EXPECT_FALSE(refused.sent);
}

TEST_F(ProxyTest, Socks5ProxyWithCredentials) {
    auto proxy = testing::start_microsocks("sockuser", "sockpass");
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> password;
        bool sent;
    };
    for (const auto& c : {Case{"both", "sockuser", "sockpass", true}, Case{"none", std::nullopt, std::nullopt, false},
                          Case{"user only", "sockuser", std::nullopt, false}}) {
        for (auto* server : {&plain_, &tls_}) {
            ClientOptions options = shared_client_options(true, true);
            options.proxy = *http_client::proxy_config_from_record(
                record(ProxyType::Socks5, proxy->port(), c.user, c.password));
            options.trusted_certificates_pem = tls_.certificate_pem();
            Outcome outcome = fetch(Client::create(options), server->url("/where"));
            EXPECT_EQ(outcome.sent, c.sent) << c.name << ": " << outcome.error;
            if (c.sent) {
                EXPECT_EQ(outcome.status, 200) << c.name;
            }
        }
    }
}

// Sets environment variables for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"}) {
            if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
        for (const auto& [name, value] : values) set_.push_back(name);
    }
    ~ScopedEnv() {
        for (const char* name : set_) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
    std::vector<const char*> set_;
};

TEST_F(ProxyTest, SystemProxyComesFromTheEnvironmentInEitherCase) {
    auto proxy = testing::start_tinyproxy("system");
    std::string address = "http://127.0.0.1:" + std::to_string(proxy->port());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        ProxyConfig mode;
        bool https;
        bool via_proxy;
    };
    std::vector<Case> cases{
        {"upper case", {{"HTTP_PROXY", address}}, ProxyConfig::system(), false, true},
        {"lower case", {{"http_proxy", address}}, ProxyConfig::system(), false, true},
        {"all proxy", {{"all_proxy", address}}, ProxyConfig::system(), false, true},
        {"https only for https", {{"HTTPS_PROXY", address}}, ProxyConfig::system(), false, false},
        {"no proxy list", {{"HTTP_PROXY", address}, {"NO_PROXY", "127.0.0.1"}}, ProxyConfig::system(), false, false},
        {"direct ignores it", {{"HTTP_PROXY", address}, {"HTTPS_PROXY", address}}, ProxyConfig::direct(), false,
         false},
        {"nothing set", {}, ProxyConfig::system(), false, false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<Client> client;
        {
            ScopedEnv env(std::initializer_list<std::pair<const char*, std::string>>{});
            for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
            client = trusting_client(c.mode);
            for (const auto& [name, value] : c.env) ::unsetenv(name);
        }
        Outcome outcome = fetch(client, plain_.url("/where"));
        ASSERT_TRUE(outcome.sent) << c.name << ": " << outcome.error;
        EXPECT_EQ(outcome.via_proxy, c.via_proxy) << c.name;
    }
}

TEST_F(ProxyTest, HttpsProxyFromTheEnvironmentTunnels) {
    auto proxy = testing::start_tinyproxy("system-https", "envuser", "envpass");
    std::string port = std::to_string(proxy->port());
    struct Case {
        const char* name;
        std::string address;
        ProxyConfig mode;
        bool sent;
    };
    // The proxy asks for credentials: a request without them can only fail
    // if it really goes through the proxy.
    for (const auto& c : {Case{"credentials in the url", "http://envuser:envpass@127.0.0.1:" + port,
                               ProxyConfig::system(), true},
                          Case{"no credentials", "http://127.0.0.1:" + port, ProxyConfig::system(), false},
                          Case{"direct ignores it", "http://127.0.0.1:" + port, ProxyConfig::direct(), true}}) {
        std::shared_ptr<Client> client;
        {
            ScopedEnv env({{"HTTPS_PROXY", c.address}});
            client = trusting_client(c.mode);
        }
        Outcome outcome = fetch(client, tls_.url("/where"));
        EXPECT_EQ(outcome.sent, c.sent) << c.name << ": " << outcome.error;
    }
}

TEST_F(ProxyTest, UnusableRecordFailsEveryRequestNamingIt) {
    struct Case {
        const char* name;
        CloudAPIProxyInfo record;
    };
    std::vector<Case> cases{
        {"empty host", CloudAPIProxyInfo{ProxyType::Http, "", 3128, "u", "hunter2"}},
        {"space in host", CloudAPIProxyInfo{ProxyType::Socks5, "bad host", 1080, std::nullopt, std::nullopt}},
        {"credentials in host", CloudAPIProxyInfo{ProxyType::Http, "user:pw@10.0.0.2", 3128, std::nullopt, std::nullopt}},
        {"path in host", CloudAPIProxyInfo{ProxyType::Http, "10.0.0.2/x", 3128, std::nullopt, std::nullopt}},
        {"port zero", CloudAPIProxyInfo{ProxyType::Socks5, "10.0.0.3", 0, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto client = get_http_client(true, true, c.record);
        ASSERT_TRUE(client->unusable_reason()) << c.name;
        Request request;
        request.url = plain_.url("/where");
        auto response = run(client->send(std::move(request)));
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind(), ErrorKind::InvalidInput) << c.name;
        std::string text = response.error().display();
        EXPECT_NE(text.find(proxy_type_name(c.record.proxy_type)), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(c.record.proxy_port)), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
    EXPECT_TRUE(plain_.requests().empty());
}

}  // namespace
}  // namespace cloudapi
