/*
 * Converts proxy records between memory, their stored JSON form, a hash and a line of text. One
 * table ties each proxy type to its stored name and its address scheme, and both writing and
 * reading go through it. Reading checks the fields one after another and stops at the first
 * failure, so a caller gets either a full record or one error. The hash must cover the record in
 * step with its equality, because the client cache relies on both.
 */
#include "http_client/proxy_info.hpp"

#include <array>

#include <fmt/format.h>

#include "kit/seeded_hash.hpp"
#include "kit/strict_json.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::http_client {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::debug_quoted;
using kit::expect_record;
using kit::fail;
using kit::make_error;
using kit::mix_hash;
using kit::process_hash_seed;
using kit::read_optional;
using kit::read_required;
using kit::seeded_hash_bytes;

namespace {

struct TypeNames {
    ProxyType type;
    const char* name;
    const char* scheme;
};

// Rows must stand in the order of the enum's numeric values, since names_of uses the value as an
// index. The names are what stored records contain, so changing one makes existing records
// unreadable.
constexpr std::array<TypeNames, 4> kTypes{{
    {ProxyType::System, "System", "system"},
    {ProxyType::NoProxy, "NoProxy", "noproxy"},
    {ProxyType::Http, "Http", "http"},
    {ProxyType::Socks5, "Socks5", "socks5"},
}};

const TypeNames& names_of(ProxyType type) {
    // A value outside the enum gets the System row instead of reading past the table.
    return kTypes[static_cast<std::size_t>(type) < kTypes.size() ? static_cast<std::size_t>(type) : 0];
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

const char* proxy_type_name(ProxyType type) { return names_of(type).name; }

const char* proxy_type_scheme(ProxyType type) { return names_of(type).scheme; }

std::optional<ProxyType> proxy_type_from_name(std::string_view name) {
    for (const auto& entry : kTypes) {
        if (name == entry.name) return entry.type;
    }
    return std::nullopt;
}

// Equal records must hash equal, so a field added to the record belongs here only if it also takes
// part in the comparison. Each step mixes in the result so far, which makes position count: a user
// name "x" without a password hashes differently from a password "x" without a user name, barring
// a collision. The seed differs between processes, so the result must not be stored.
std::size_t hash_proxy_info(const CloudAPIProxyInfo& proxy) {
    // Absent and empty texts must hash apart, as they compare apart.
    auto text_hash = [](const std::optional<std::string>& text) {
        return text ? mix_hash(seeded_hash_bytes(*text)) : 0x9e3779b97f4a7c15ULL;
    };
    std::uint64_t h = static_cast<std::uint64_t>(proxy.proxy_type);
    h = mix_hash(h ^ seeded_hash_bytes(proxy.proxy_host));
    h = mix_hash(h ^ proxy.proxy_port);
    h = mix_hash(h ^ text_hash(proxy.proxy_username));
    h = mix_hash(h ^ text_hash(proxy.proxy_password) ^ process_hash_seed());
    return static_cast<std::size_t>(h);
}

OrderedJson proxy_info_to_json(const CloudAPIProxyInfo& proxy) {
    // An ordered object keeps insertion order, so the order of these assignments is the stored
    // order. The password is written in clear; use describe_proxy_info for log lines.
    OrderedJson out = OrderedJson::object();
    out["proxy_type"] = proxy_type_name(proxy.proxy_type);
    out["proxy_host"] = proxy.proxy_host;
    out["proxy_port"] = proxy.proxy_port;
    out["proxy_username"] = optional_text(proxy.proxy_username);
    out["proxy_password"] = optional_text(proxy.proxy_password);
    return out;
}

Result<CloudAPIProxyInfo> read_proxy_info(const OrderedJson& value, ErrorKind kind) {
    if (auto ok = expect_record(value, "proxy", true, kind); !ok) return fail(std::move(ok.error()));
    CloudAPIProxyInfo proxy;

    // The last argument of each read is the field's place in the array form, from 0 for the type
    // to 4 for the password. It must match the order in which proxy_info_to_json writes the
    // fields.
    auto type_name = read_required<std::string>(value, "proxy_type", kind, 0);
    if (!type_name) return fail(std::move(type_name.error()));
    auto type = proxy_type_from_name(*type_name);
    if (!type) {
        return fail(make_error(kind, fmt::format("unknown variant {} for proxy_type, expected one of "
                                                 "`System`, `NoProxy`, `Http`, `Socks5`",
                                                 debug_quoted(*type_name))));
    }
    proxy.proxy_type = *type;

    auto host = read_required<std::string>(value, "proxy_host", kind, 1);
    if (!host) return fail(std::move(host.error()));
    proxy.proxy_host = std::move(*host);

    // Reading as a 16-bit number limits the port to 65535. Port 0 is accepted here and refused
    // only when proxy_config_from_record builds an Http or Socks5 address.
    auto port = read_required<std::uint16_t>(value, "proxy_port", kind, 2);
    if (!port) return fail(std::move(port.error()));
    proxy.proxy_port = *port;

    auto username = read_optional<std::string>(value, "proxy_username", kind, 3);
    if (!username) return fail(std::move(username.error()));
    proxy.proxy_username = std::move(*username);

    auto password = read_optional<std::string>(value, "proxy_password", kind, 4);
    if (!password) return fail(std::move(password.error()));
    proxy.proxy_password = std::move(*password);
    return proxy;
}

std::string describe_proxy_info(const CloudAPIProxyInfo& proxy) {
    // Tests presence, not content, so an empty password counts as set. An Http record with port
    // 8080 and only a user name ends in "port 8080 with incomplete credentials".
    const char* credentials = proxy.proxy_username && proxy.proxy_password ? "with credentials"
                              : proxy.proxy_username || proxy.proxy_password
                                  ? "with incomplete credentials"
                                  : "without credentials";
    return fmt::format("{} proxy host {} port {} {}", proxy_type_name(proxy.proxy_type),
                       debug_quoted(proxy.proxy_host), proxy.proxy_port, credentials);
}

}  // namespace cloudapi::http_client
