// The proxy record stored with every cloud account's download settings. It
// selects the network path of a shared HTTP client, and the client cache is
// keyed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kit/core_error.hpp"

namespace cloudapi::http_client {

using kit::ErrorKind;
using kit::Result;
// kit::OrderedJson, declared only: most of the many files that include this
// header never touch JSON, and the whole library costs each of them a
// second of compile time.
using OrderedJson = nlohmann::ordered_json;

enum class ProxyType : std::uint8_t {
    System = 0,   // the system's proxy configuration (environment)
    NoProxy = 1,  // direct connections, the environment ignored
    Http = 2,     // every request through an HTTP proxy
    Socks5 = 3,   // every request through a SOCKS5 proxy
};

// "System", "NoProxy", "Http", "Socks5": the names in stored records.
const char* proxy_type_name(ProxyType type);
// "system", "noproxy", "http", "socks5": the schemes of proxy addresses.
const char* proxy_type_scheme(ProxyType type);
// Exact, case-sensitive stored names.
std::optional<ProxyType> proxy_type_from_name(std::string_view name);

struct CloudAPIProxyInfo {
    ProxyType proxy_type = ProxyType::System;
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    std::optional<std::string> proxy_username;
    std::optional<std::string> proxy_password;

    // All five fields, texts byte for byte; an absent text differs from an empty one.
    bool operator==(const CloudAPIProxyInfo&) const = default;
};

// Hash over the five fields, under the process's random key.
std::size_t hash_proxy_info(const CloudAPIProxyInfo& proxy);

// The stored form: "proxy_type", "proxy_host", "proxy_port", "proxy_username",
// "proxy_password" in this order, absent texts as null.
OrderedJson proxy_info_to_json(const CloudAPIProxyInfo& proxy);

// Reads the stored form (an object, or an array of the fields in order).
// "proxy_type", "proxy_host" and "proxy_port" are required; the two texts may
// be missing or null; unknown keys are skipped. Failures carry `kind` and
// name the missing key or the offending value (never a text value itself).
Result<CloudAPIProxyInfo> read_proxy_info(const OrderedJson& value,
                                          ErrorKind kind = ErrorKind::JsonError);

// The record for log lines and error texts: type, host and port, and whether
// credentials are set; the password never shows.
std::string describe_proxy_info(const CloudAPIProxyInfo& proxy);

}  // namespace cloudapi::http_client
