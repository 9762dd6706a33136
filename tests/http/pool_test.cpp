// The shared clients: one per distinct choice, built once, with the
// settings the choice asks for, and the two process-wide speed limiters.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi {

using cloudapi::http_client::CloudAPIProxyInfo;
using cloudapi::http_client::HttpClient;
using cloudapi::http_client::HttpClientPool;
using cloudapi::http_client::HttpHeaders;
using cloudapi::http_client::ProxyType;
using cloudapi::http_client::get_http_client;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;

namespace {

TEST(SharedClientsTest, OneClientPerDistinctChoice) {
    CloudAPIProxyInfo default_record;
    CloudAPIProxyInfo http{ProxyType::Http, "10.0.0.2", 3128, "u", "p1"};
    CloudAPIProxyInfo other_password{ProxyType::Http, "10.0.0.2", 3128, "u", "p2"};

    EXPECT_EQ(get_http_client(true, true), get_http_client(true, true, default_record));
    EXPECT_EQ(get_http_client(true, true, http), get_http_client(true, true, CloudAPIProxyInfo(http)));
    EXPECT_NE(get_http_client(true, true, http), get_http_client(true, true, other_password));
    EXPECT_NE(get_http_client(true, true, http), get_http_client(false, false, http));
    // A caller asking for another redirect behaviour gets a client that has it.
    EXPECT_NE(get_http_client(false, false), get_http_client(false, true));
}

TEST(SharedClientsTest, SettingsFollowTheChoice) {
    struct Case {
        bool with_timeout;
        bool follow_redirects;
        std::optional<std::chrono::milliseconds> timeout;
        unsigned max_redirects;
    };
    for (const auto& c : {Case{true, true, std::chrono::seconds(60), 5}, Case{false, false, std::nullopt, 0}}) {
        CloudAPIProxyInfo socks{ProxyType::Socks5, "10.0.0.3", 1080, std::nullopt, std::nullopt};
        const auto& options = get_http_client(c.with_timeout, c.follow_redirects, socks)->options();
        EXPECT_EQ(options.timeout, c.timeout);
        EXPECT_EQ(options.max_redirects, c.max_redirects);
        EXPECT_EQ(options.proxy.address, "socks5://10.0.0.3:1080");
        EXPECT_EQ(options.default_headers, HttpHeaders({{"Accept", "*/*"}}));
        EXPECT_TRUE(options.gzip);
        EXPECT_FALSE(options.cookie_store);
        EXPECT_EQ(options.idle_connection_timeout, std::chrono::seconds(90));
    }
}

TEST(SharedClientsTest, BuiltOnceUnderConcurrentDemand) {
    CloudAPIProxyInfo record{ProxyType::Http, "race.lan", 8080, std::nullopt, std::nullopt};
    std::vector<std::shared_ptr<HttpClient>> seen(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = get_http_client(true, true, record); });
    }
    for (auto& t : threads) t.join();
    for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
}

TEST(SharedClientsTest, LimitersTakeTheSettingsOfTheirCreation) {
    auto before = get_system_settings();
    update_system_settings([](SystemSettings& s) {
        s.max_download_speed_kbyps = 512;
        s.max_upload_speed_kbyps = 0.5;
    });
    HttpClientPool pool;
    EXPECT_EQ(pool.download_throttler().fields().max_bytes_per_time_span, 524288.0);
    EXPECT_EQ(pool.upload_throttler().fields().max_bytes_per_time_span, 512.0);
    EXPECT_EQ(pool.download_throttler().fields().time_span, 1u);
    update_system_settings([&](SystemSettings& s) { s = before; });

    HttpClientPool unlimited;
    EXPECT_EQ(unlimited.download_throttler().fields().max_bytes_per_time_span, 0.0);
    EXPECT_EQ(unlimited.upload_throttler().fields().max_bytes_per_time_span, 0.0);
}

}  // namespace
}  // namespace cloudapi
