// The per-account download settings that every storage keeps and hands out
// (`downloader_config`), and that the account registry saves with the account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http_client/proxy_info.hpp"

namespace cloudapi::vfs::provider {

using http_client::CloudAPIProxyInfo;

struct CloudAPIDownloaderConfig {
    std::uint8_t max_download_threads = 2;
    std::uint64_t min_read_length_kb = 512;
    std::uint64_t default_read_length_kb = 2048;
    std::uint64_t max_buffer_pool_size_mb = 128;
    double max_queries_per_second = -1.0;
    bool force_ipv4 = false;
    // Proxy of the account's API requests; none: the system's settings.
    std::optional<CloudAPIProxyInfo> api_proxy;
    // Proxy of the account's data transfers; none: the system's settings.
    std::optional<CloudAPIProxyInfo> data_proxy;
    // Replaces the provider's own User-Agent when set.
    std::optional<std::string> custom_ua_string;
    std::uint8_t max_upload_threads = 2;

    bool operator==(const CloudAPIDownloaderConfig&) const = default;
};

// CloudAPIDownloaderConfig { max_download_threads: 2, … }; proxies show
// without their passwords.
std::string debug_text(const CloudAPIDownloaderConfig& config);

}  // namespace cloudapi::vfs::provider
