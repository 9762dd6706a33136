/*
 * Converts between the URLs clients send and the decoded paths the engine works on. On the way in,
 * the prefix is removed, the rest decoded and bad segments refused; a Destination value is first
 * checked against this server's host and port and cut down to its path. On the way out, href_of()
 * escapes a path and puts the prefix back. The functions share no state, and the path relations
 * compare plain text, so they need normalized input.
 */
#include "net/webdav/dav_paths.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "net/http/percent.hpp"

namespace cloudapi::net::webdav {

namespace {

// Must see decoded text, or "%2e%2e" would pass as an ordinary name. The loop runs while start is
// at most the size, so the last segment is checked too: "/a/.." is split into an empty segment,
// "a" and "..".
bool has_bad_segment(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool stays_unescaped(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

struct HostPort {
    std::string host;  // lower-case, without the brackets of an IPv6 address
    std::uint32_t port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to
// `default_port`. Absent when the port is not a number.
std::optional<HostPort> host_port_of(std::string_view authority, std::uint32_t default_port) {
    // Drops user information: "user@host:81" is read as "host:81".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    HostPort out{.host = {}, .port = default_port};
    std::string_view rest;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        // A bare colon, as in "host:", leaves the default port in place.
        if (!rest.empty()) {
            // The whole rest must be digits, so "80x" is refused; the 32-bit port lets 65536 be
            // parsed and then fail the range check.
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.port);
            if (ec != std::errc() || end != rest.data() + rest.size() || out.port > 65535) return std::nullopt;
        }
    }
    std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_loopback_name(const std::string& host) {
    if (host == "localhost") return true;
    // Only address literals are parsed and no name is looked up; any other host name sets ec and
    // counts as not loopback.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::string> dav_path_of(std::string_view request_path, std::string_view prefix) {
    if (!request_path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = request_path.substr(prefix.size());
    // The prefix must end at a segment border: with "/dav", the request path "/davx" leaves "x"
    // and is refused.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    auto decoded = http::percent_decode(rest);
    // Checked after decoding, which also turns "%2F" into a separator: "a%2Fb" becomes two
    // segments.
    if (!decoded || has_bad_segment(*decoded)) return std::nullopt;
    if (decoded->empty() || decoded->front() != '/') decoded->insert(decoded->begin(), '/');
    return decoded;
}

std::optional<std::string_view> destination_request_path(std::string_view value) {
    const auto scheme_end = value.find("://");
    if (scheme_end != std::string_view::npos && value.find('/') > scheme_end) {
        const auto path_start = value.find('/', scheme_end + 3);
        if (path_start == std::string_view::npos) return std::nullopt;
        value = value.substr(path_start);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return value.substr(0, value.find_first_of("?#"));
}

bool destination_on_this_host(std::string_view value, std::string_view host_header, bool tls,
                              std::uint16_t arrived_port) {
    const auto scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos || value.find('/') < scheme_end) return true;
    std::string scheme(value.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::uint32_t dest_default = scheme == "https" ? 443 : 80;
    const auto authority_start = scheme_end + 3;
    const auto authority = value.substr(authority_start, value.find_first_of("/?#", authority_start) - authority_start);
    const auto dest = host_port_of(authority, dest_default);
    // Port 0 marks a Host header that names no port.
    const auto own = host_port_of(host_header, 0);
    if (!dest || !own) return false;
    // With Host "nas", no TLS and arrived_port 8080, a destination on "nas" matches with port 80
    // or 8080 but not 81. With Host "nas:8080" only 8080 matches.
    const bool same_port = own->port != 0 ? dest->port == own->port
                                          : dest->port == (tls ? 443u : 80u) || dest->port == arrived_port;
    if (!same_port) return false;
    return dest->host == own->host || (is_loopback_name(dest->host) && is_loopback_name(own->host));
}

std::string normalized(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only an empty input gets here empty, as the loop stops at one character.
    if (path.empty()) return "/";
    return std::string(path);
}

std::optional<std::string> parent_path(std::string_view path) {
    if (path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    // For "/a" the last slash is at 0 and the parent is the root; for "/a/b" it is at 2 and the
    // parent is "/a".
    if (slash == std::string_view::npos || slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

bool is_at_or_below(std::string_view path, std::string_view ancestor) {
    // The root needs its own case: it ends in the slash that the last test expects after the
    // ancestor.
    if (ancestor == "/") return true;
    if (!path.starts_with(ancestor)) return false;
    // Keeps siblings with a common start apart: "/ab" starts with "/a", but the next character is
    // "b", not a slash.
    return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

std::string child_path(std::string_view path, std::string_view name) {
    std::string out(path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string href_of(std::string_view prefix, std::string_view path, bool collection) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, each path byte becoming three characters, plus a closing slash.
    out.reserve(prefix.size() + path.size() * 3 + 1);
    out.append(prefix.data(), prefix.size());
    for (const char ch : path) {
        // Unsigned, because a negative char would make the shift below index outside kHex. A space
        // (0x20) becomes "%20".
        const auto c = static_cast<unsigned char>(ch);
        if (stays_unescaped(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    // A path that already ends in a slash does not get a second one.
    if (collection && (out.empty() || out.back() != '/')) out.push_back('/');
    if (out.empty()) out.push_back('/');
    return out;
}

}  // namespace cloudapi::net::webdav
