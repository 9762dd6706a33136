/*
 * Works out which proxy applies, from two separate sources. One is the environment, read into a
 * snapshot that is then asked by URL scheme. The other is a stored record, turned into a mode
 * plus, for a fixed proxy, a checked address and credentials.
 */
#include "http_client/proxy.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace cloudapi::http_client {

using kit::ErrorKind;
using kit::Result;
using kit::fail;

namespace {

std::string read_env(const char* upper, const char* lower, bool skip_upper = false) {
    for (const char* name : {upper, lower}) {
        // Compares pointers, not text: the loop variable holds the very pointer passed as the
        // upper-case name.
        if (name == upper && skip_upper) continue;
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

SystemProxyEnv SystemProxyEnv::from_environment() {
    bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
    return SystemProxyEnv{
        .http = read_env("HTTP_PROXY", "http_proxy", cgi),
        .https = read_env("HTTPS_PROXY", "https_proxy"),
        .all = read_env("ALL_PROXY", "all_proxy"),
        .no_proxy = read_env("NO_PROXY", "no_proxy"),
    };
}

const std::string& SystemProxyEnv::proxy_for(std::string_view scheme) const {
    // Any scheme other than exactly "https" takes the http entry. The reference returned lives
    // only as long as this object.
    const std::string& own = scheme == "https" ? https : http;
    return own.empty() ? all : own;
}

Result<ProxyConfig> proxy_config_from_record(const CloudAPIProxyInfo& record) {
    // System and NoProxy return before host and port are looked at, so leftovers in those fields
    // do no harm.
    switch (record.proxy_type) {
        case ProxyType::System: return ProxyConfig::system();
        case ProxyType::NoProxy: return ProxyConfig::direct();
        case ProxyType::Http:
        case ProxyType::Socks5: break;
    }
    auto unusable = [&](std::string_view why) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("proxy record {} cannot be used: {}", describe_proxy_info(record), why));
    };
    std::string address = fmt::format("{}://{}:{}", proxy_type_scheme(record.proxy_type),
                                      record.proxy_host, record.proxy_port);
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return unusable("the host does not form a proxy address");
    // The host must be all there is between the scheme and the port: no
    // credentials, path or query smuggled in through it.
    if (parsed->has_userinfo() || !parsed->encoded_path().empty() || parsed->has_query() ||
        parsed->has_fragment() || parsed->encoded_host().empty() ||
        parsed->port() != std::to_string(record.proxy_port)) {
        return unusable("the host does not form a proxy address");
    }
    if (record.proxy_port == 0) return unusable("port 0");
    ProxyConfig config;
    config.mode = ProxyConfig::Mode::Fixed;
    config.address = std::move(address);
    // A user name or password on its own is left out without an error.
    if (record.proxy_username && record.proxy_password) {
        config.username = record.proxy_username;
        config.password = record.proxy_password;
    }
    return config;
}

}  // namespace cloudapi::http_client
