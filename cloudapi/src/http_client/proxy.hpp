// The network path of a client: the system's proxy configuration, direct
// connections, or one fixed HTTP or SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "http_client/proxy_info.hpp"

namespace cloudapi::http_client {

using kit::Result;

struct ProxyConfig {
    enum class Mode : std::uint8_t { System, Direct, Fixed };
    Mode mode = Mode::System;
    // Fixed: "http://host:port" or "socks5://host:port".
    std::string address;
    // Fixed: sent as the proxy's basic (or SOCKS5 user-name) credentials
    // when both are given.
    std::optional<std::string> username;
    std::optional<std::string> password;

    static ProxyConfig system() { return {}; }
    static ProxyConfig direct() {
        ProxyConfig config;
        config.mode = Mode::Direct;
        return config;
    }

    bool operator==(const ProxyConfig&) const = default;
};

// The proxy environment as a client sees it when it is built. Each variable
// is read in upper case first, then in lower case; an empty value counts as
// unset. HTTP_PROXY in upper case is ignored when REQUEST_METHOD is set (a
// CGI environment, where a request header can set it).
struct SystemProxyEnv {
    std::string http;      // HTTP_PROXY / http_proxy
    std::string https;     // HTTPS_PROXY / https_proxy
    std::string all;       // ALL_PROXY / all_proxy
    std::string no_proxy;  // NO_PROXY / no_proxy

    static SystemProxyEnv from_environment();
    // The proxy for a URL of that scheme ("http" or "https"), empty for none.
    const std::string& proxy_for(std::string_view scheme) const;
};

// The path a stored proxy record asks for. InvalidInput naming the record
// when an Http or Socks5 record cannot form a proxy address (empty or
// malformed host, port 0).
Result<ProxyConfig> proxy_config_from_record(const CloudAPIProxyInfo& record);

}  // namespace cloudapi::http_client
