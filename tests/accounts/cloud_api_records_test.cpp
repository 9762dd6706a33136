// The JSON forms of saved account records: exact key order and layout,
// defaults, strict reading and the element-by-element reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/cloud_api_records.hpp"

namespace cloudapi {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::parse_cloudapi_data;
using cloudapi::accounts::parse_cloudapi_data_lenient;
using cloudapi::accounts::write_cloud_api_config_json;
using cloudapi::accounts::write_cloud_api_config_json_pretty;
using cloudapi::http_client::CloudAPIProxyInfo;
using cloudapi::http_client::ProxyType;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

// Sets the login bytes, which the text forms leave out, and a directory name with quotes, which
// must be escaped. The proxy has no password and several downloader fields keep their defaults, so
// the expected text shows nulls and default values as well.
CloudAPIConfig full_record() {
    CloudAPIConfig record;
    record.dir_name = "/dav \"quoted\"";
    record.login_info = {"WebDAV", "ann@dav", "c2VhbGVk", std::vector<std::uint8_t>{1, 2, 3}};
    record.sync_to_cloud = true;
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 4;
    config.max_queries_per_second = 2.5;
    config.api_proxy = CloudAPIProxyInfo{ProxyType::Socks5, "proxy.local", 1080, "u", std::nullopt};
    config.custom_ua_string = "agent/1";
    record.downloader_config = config;
    return record;
}

// The counterpart with the optional parts unset: no login bytes and no downloader settings.
CloudAPIConfig plain_record() {
    CloudAPIConfig record;
    record.dir_name = "/local";
    record.login_info = {"LocalFsAPI", "/srv/files", "", std::nullopt};
    record.sync_to_cloud = false;
    return record;
}

TEST(CloudApiRecords, PrettyFormHasTheFileLayoutAndKeyOrder) {
    auto text = write_cloud_api_config_json_pretty({full_record(), plain_record()});
    ASSERT_TRUE(text);
    // Unset values are written in two ways: the second record has no downloader_config key at all,
    // while data_proxy and proxy_password appear as null. The login bytes of the first record show
    // up nowhere. The values 512, 2048, 128 and 2 were not set by full_record; they are the
    // defaults. The comparison is exact, so the two-space indent and the missing final line break
    // count too.
    EXPECT_EQ(*text, R"([
  {
    "dir_name": "/dav \"quoted\"",
    "login_info": {
      "name": "WebDAV",
      "username": "ann@dav",
      "login_info_string": "c2VhbGVk"
    },
    "sync_to_cloud": true,
    "downloader_config": {
      "max_download_threads": 4,
      "min_read_length_kb": 512,
      "default_read_length_kb": 2048,
      "max_buffer_pool_size_mb": 128,
      "max_queries_per_second": 2.5,
      "force_ipv4": false,
      "api_proxy": {
        "proxy_type": "Socks5",
        "proxy_host": "proxy.local",
        "proxy_port": 1080,
        "proxy_username": "u",
        "proxy_password": null
      },
      "data_proxy": null,
      "custom_ua_string": "agent/1",
      "max_upload_threads": 2
    }
  },
  {
    "dir_name": "/local",
    "login_info": {
      "name": "LocalFsAPI",
      "username": "/srv/files",
      "login_info_string": ""
    },
    "sync_to_cloud": false
  }
])");
    // An empty list stays on one line, even in the pretty form.
    EXPECT_EQ(*write_cloud_api_config_json_pretty({}), "[]");
}

TEST(CloudApiRecords, CompactFormCarriesTheSameKeysWithoutWhitespace) {
    auto compact = write_cloud_api_config_json({plain_record()});
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact,
              R"([{"dir_name":"/local","login_info":{"name":"LocalFsAPI","username":"/srv/files",)"
              R"("login_info_string":""},"sync_to_cloud":false}])");
    CloudAPIConfig whole = plain_record();
    whole.downloader_config = CloudAPIDownloaderConfig{};
    // A default downloader configuration has -1 as its query rate. It must be written as -1.0,
    // keeping the decimal part that marks it as a floating-point number.
    EXPECT_NE(write_cloud_api_config_json({whole})->find(R"("max_queries_per_second":-1.0)"),
              std::string::npos);
}

TEST(CloudApiRecords, BothFormsReadBackToTheSameRecordsWithoutTheLoginBytes) {
    const std::vector<CloudAPIConfig> records{full_record(), plain_record()};
    auto expected = records;
    // Neither form writes these bytes, so the first record could not compare equal with them still
    // set. Every other field must survive the round trip.
    for (auto& record : expected) record.login_info.login_msgpack.reset();
    for (const auto& text : {*write_cloud_api_config_json_pretty(records), *write_cloud_api_config_json(records)}) {
        auto back = parse_cloudapi_data(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, expected);
    }
}

TEST(CloudApiRecords, MissingKeysTakeTheirDefaultsAndUnknownKeysAreSkipped) {
    // The first record is an object, the second an array whose values are taken by position:
    // directory name, login info, sync flag, downloader settings. Unknown keys are skipped at each
    // level, including one that holds a nested array. White space around the whole list is
    // accepted.
    auto records = parse_cloudapi_data(R"( [
        {"dir_name": "/a", "extra": [1, {"x": 2}],
         "login_info": {"name": "WebDAV", "username": "u", "login_info_string": "", "more": 1},
         "downloader_config": {"max_download_threads": 3, "min_read_length_kb": 1,
                               "default_read_length_kb": 2, "api_proxy": {"proxy_type": "Http",
                               "proxy_host": "h", "proxy_port": 8080, "note": true}}},
        ["/b", ["LocalFsAPI", "/x", "", [7, 8]], false, null]
    ] )");
    ASSERT_TRUE(records) << records.error().display();
    ASSERT_EQ(records->size(), 2u);
    const auto& first = (*records)[0];
    // The first record has no sync_to_cloud key, and a missing flag reads as true.
    EXPECT_TRUE(first.sync_to_cloud);
    ASSERT_TRUE(first.downloader_config);
    // Only the thread count and the two read lengths were given; the values checked here are
    // defaults.
    EXPECT_EQ(first.downloader_config->max_buffer_pool_size_mb, 128u);
    EXPECT_EQ(first.downloader_config->max_queries_per_second, -1.0);
    EXPECT_EQ(first.downloader_config->max_upload_threads, 2);
    EXPECT_EQ(first.downloader_config->api_proxy->proxy_port, 8080);
    EXPECT_FALSE(first.downloader_config->data_proxy);
    const auto& second = (*records)[1];
    EXPECT_EQ(second.dir_name, "/b");
    EXPECT_FALSE(second.sync_to_cloud);
    EXPECT_FALSE(second.downloader_config);
    // The fourth position of a login array carries the bytes, which the written object form has no
    // key for.
    EXPECT_EQ(second.login_info.login_msgpack, (std::vector<std::uint8_t>{7, 8}));
}

TEST(CloudApiRecords, AnyFaultFailsTheStrictReadWithTheWholeText) {
    // In order: empty text, an object instead of a list, text after the list, a missing
    // login_info, a repeated key, a thread count of 256, a negative read length, and a proxy type
    // in lower case where the written form is "Socks5". From the repeated key on, the rest of each
    // record is complete, so that only the one fault can cause the failure.
    const std::vector<std::string> bad = {
        "",
        "{}",
        R"([] x)",
        R"([{"dir_name": "/a"}])",
        R"([{"dir_name": "/a", "dir_name": "/b", "login_info": ["n", "u", ""]}])",
        R"([{"dir_name": "/a", "login_info": ["n", "u", ""], "downloader_config":
            {"max_download_threads": 256, "min_read_length_kb": 1, "default_read_length_kb": 1}}])",
        R"([{"dir_name": "/a", "login_info": ["n", "u", ""], "downloader_config":
            {"max_download_threads": 1, "min_read_length_kb": -1, "default_read_length_kb": 1}}])",
        R"([{"dir_name": "/a", "login_info": ["n", "u", ""], "downloader_config":
            {"max_download_threads": 1, "min_read_length_kb": 1, "default_read_length_kb": 1,
             "data_proxy": {"proxy_type": "socks5", "proxy_host": "h", "proxy_port": 1}}}])",
    };
    for (const auto& text : bad) {
        auto records = parse_cloudapi_data(text);
        ASSERT_FALSE(records) << text;
        // The error carries the complete input, whichever element was at fault.
        EXPECT_EQ(records.error(), CoreError(ErrorKind::InvalidJsonString, text));
    }
}

TEST(CloudApiRecords, TheLenientReadKeepsGoodRecordsAndReturnsTheOthersAsTheyWere) {
    // One good record, one with a number as its directory name, and one that is a bare string. The
    // good one leaves out the sync flag and the downloader settings, which is allowed.
    auto read = parse_cloudapi_data_lenient(
        R"([{"dir_name": "/ok", "login_info": ["WebDAV", "u", "s"]}, {"dir_name": 5}, "junk"])");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->records.size(), 1u);
    EXPECT_EQ(read->records[0].dir_name, "/ok");
    // Rejected elements keep their order and come back as compact JSON text: {"dir_name": 5} loses
    // its space, and the string keeps its quotes.
    EXPECT_EQ(read->unreadable, (std::vector<std::string>{R"({"dir_name":5})", R"("junk")"}));
    // Leniency applies to the elements only; a top level that is not a list still fails.
    EXPECT_FALSE(parse_cloudapi_data_lenient(R"({"not": "a list"})"));
}

TEST(CloudApiRecords, ANumberThatCannotBeReadBackIsNotWritten) {
    CloudAPIConfig record = full_record();
    // JSON has no form for infinity, so the whole write has to fail and no text is returned. The
    // full record is needed here because its downloader_config is set; writing through the empty
    // optional of plain_record would be undefined.
    record.downloader_config->max_queries_per_second = std::numeric_limits<double>::infinity();
    auto text = write_cloud_api_config_json_pretty({record});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::JsonError);
}

}  // namespace
}  // namespace cloudapi
