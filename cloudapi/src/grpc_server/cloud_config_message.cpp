/*
 * Carries an account's download settings and proxies between their records and the API messages.
 * Both configuration functions pass the API proxy and the data proxy, when present, to the proxy
 * function of the same direction. Text is mended on the way out; on the way in, the proxy type,
 * port and thread counts are cut to their low bits instead of being refused.
 */
#include "grpc_server/cloud_config_message.hpp"

#include <cstdint>

#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

using http_client::CloudAPIProxyInfo;
using http_client::ProxyType;
using vfs::provider::CloudAPIDownloaderConfig;

namespace {

// The cast to unsigned gives the mask a plain bit pattern for negative numbers too: -1 becomes 255
// and gives Http, while 256 becomes 0 and gives System. 2 has no case of its own and falls to
// Http.
ProxyType proxy_type_from_message(std::int32_t value) {
    switch (static_cast<std::uint32_t>(value) & 0xFF) {
        case 0: return ProxyType::System;
        case 1: return ProxyType::NoProxy;
        case 3: return ProxyType::Socks5;
        default: return ProxyType::Http;
    }
}

// Wraps instead of clamping: 300 becomes 44 and 256 becomes 0.
std::uint8_t thread_count(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

tavrin::ProxyInfo proxy_info_message(const CloudAPIProxyInfo& proxy) {
    tavrin::ProxyInfo message;
    // The enumerator's number goes out unchanged, so System, NoProxy and Socks5 must stay 0, 1 and
    // 3 for proxy_type_from_message to read them back.
    message.set_proxy_type(static_cast<tavrin::ProxyType>(static_cast<int>(proxy.proxy_type)));
    message.set_host(platform::utf8_lossy(proxy.proxy_host));
    message.set_port(proxy.proxy_port);
    if (proxy.proxy_username) {
        message.set_username(platform::utf8_lossy(*proxy.proxy_username));
    }
    if (proxy.proxy_password) {
        message.set_password(platform::utf8_lossy(*proxy.proxy_password));
    }
    return message;
}

CloudAPIProxyInfo proxy_info_from_message(const tavrin::ProxyInfo& message) {
    CloudAPIProxyInfo proxy;
    proxy.proxy_type = proxy_type_from_message(message.proxy_type());
    proxy.proxy_host = message.host();
    // Ports wrap at 65536, so 65537 is stored as 1.
    proxy.proxy_port = static_cast<std::uint16_t>(message.port() & 0xFFFF);
    // The presence check keeps a user name that was not given apart from an empty one; the
    // password follows the same rule.
    if (message.has_username()) {
        proxy.proxy_username = message.username();
    }
    if (message.has_password()) {
        proxy.proxy_password = message.password();
    }
    return proxy;
}

tavrin::CloudApiConfig cloud_api_config_message(const CloudAPIDownloaderConfig& config) {
    tavrin::CloudApiConfig message;
    message.set_max_download_threads(config.max_download_threads);
    message.set_min_read_length_kb(config.min_read_length_kb);
    message.set_default_read_length_kb(config.default_read_length_kb);
    message.set_max_buffer_pool_size_mb(config.max_buffer_pool_size_mb);
    message.set_max_queries_per_second(config.max_queries_per_second);
    message.set_force_ipv4(config.force_ipv4);
    if (config.api_proxy) {
        *message.mutable_api_proxy() = proxy_info_message(*config.api_proxy);
    }
    if (config.data_proxy) {
        *message.mutable_data_proxy() = proxy_info_message(*config.data_proxy);
    }
    if (config.custom_ua_string) {
        message.set_custom_user_agent(platform::utf8_lossy(*config.custom_ua_string));
    }
    message.set_max_upload_threads(config.max_upload_threads);
    return message;
}

CloudAPIDownloaderConfig downloader_config_from_message(const tavrin::CloudApiConfig& message) {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = thread_count(message.max_download_threads());
    config.min_read_length_kb = message.min_read_length_kb();
    config.default_read_length_kb = message.default_read_length_kb();
    config.max_buffer_pool_size_mb = message.max_buffer_pool_size_mb();
    config.max_queries_per_second = message.max_queries_per_second();
    config.force_ipv4 = message.force_ipv4();
    if (message.has_api_proxy()) {
        config.api_proxy = proxy_info_from_message(message.api_proxy());
    }
    if (message.has_data_proxy()) {
        config.data_proxy = proxy_info_from_message(message.data_proxy());
    }
    if (message.has_custom_user_agent()) {
        config.custom_ua_string = message.custom_user_agent();
    }
    // An explicit 0 stays 0; the getter alone could not tell it from an absent field, as it reads
    // 0 for both.
    config.max_upload_threads =
        message.has_max_upload_threads() ? thread_count(message.max_upload_threads()) : 2;
    return config;
}

}  // namespace cloudapi::grpc_server
