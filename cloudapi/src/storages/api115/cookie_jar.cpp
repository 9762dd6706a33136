/*
 * Turns Set-Cookie text into checked cookie records and picks the ones a request may carry.
 * Parsing a field fills in defaults from the reply's URL, lets the attributes override them, and
 * hands the result to insert, which validates and normalizes it. Matching compares bytes, so it
 * relies on insert having stored domains in lower case without a leading dot and on url_parts
 * lowering the host. The mutex guards just the cookie list; URL and field parsing run outside it.
 */
#include "storages/api115/cookie_jar.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>

namespace cloudapi::storages::api115 {

using kit::ErrorKind;
using kit::VoidResult;
using kit::fail;

namespace {

// Works on ASCII letters alone, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    // These characters would blur where a name ends once the pairs are joined as "name=value;
    // name=value".
    return std::none_of(name.begin(), name.end(), [](char c) {
        return is_control(c) || c == ' ' || c == ';' || c == '=' || c == ',';
    });
}

bool valid_value(std::string_view value) {
    // A tab is let through although it is a control character. An empty value is valid too.
    return std::none_of(value.begin(), value.end(), [](char c) { return c != '\t' && (is_control(c) || c == ';'); });
}

bool domain_covers(const StoredCookie& cookie, std::string_view host) {
    if (cookie.host_only) return host == cookie.domain;
    if (host == cookie.domain) return true;
    // The byte before the suffix must be a dot, so that a match falls on a label boundary. For
    // domain "b.c", host "a.b.c" has a dot at index 5-3-1=1 and matches, while "ab.c" has "a" at
    // index 0 and does not.
    return host.size() > cookie.domain.size() && host.ends_with(cookie.domain) &&
           host[host.size() - cookie.domain.size() - 1] == '.';
}

bool path_covers(std::string_view cookie_path, std::string_view request_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // Indexing is in range because an equal path has already returned, so the request path is
    // longer here. Cookie path "/a" covers "/a/b" but not "/ab".
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

struct UrlParts {
    std::string host;
    std::string path;
    bool https = false;
};

std::optional<UrlParts> url_parts(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    UrlParts parts;
    parts.host = ascii_lower(parsed->host());
    // This is the percent-decoded path, and cookie paths are compared with it in that form.
    parts.path = parsed->path();
    if (parts.path.empty()) parts.path = "/";
    parts.https = ascii_lower(parsed->scheme()) == "https";
    return parts;
}

// The directory of the request path, as cookies without a Path get it.
std::string default_path(std::string_view request_path) {
    if (!request_path.starts_with('/')) return "/";
    const auto last = request_path.rfind('/');
    // A single leading slash is the whole directory: "/a" gives "/", while "/a/b" gives "/a".
    if (last == 0) return "/";
    return std::string(request_path.substr(0, last));
}

}  // namespace

VoidResult CookieJar::insert(StoredCookie cookie) {
    if (!valid_name(cookie.name)) return fail(ErrorKind::CookieStore, "invalid cookie name");
    if (!valid_value(cookie.value)) {
        return fail(ErrorKind::CookieStore, "the value of cookie " + cookie.name + " cannot be sent in a cookie");
    }
    while (cookie.domain.starts_with('.')) cookie.domain.erase(0, 1);
    cookie.domain = ascii_lower(cookie.domain);
    if (cookie.domain.empty()) return fail(ErrorKind::CookieStore, "cookie " + cookie.name + " has no domain");
    if (cookie.path.empty()) cookie.path = "/";
    std::lock_guard lock(mutex_);
    const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    // The replacement is appended rather than written in place, so an updated cookie moves to the
    // end of the insertion order.
    if (same != cookies_.end()) cookies_.erase(same);
    cookies_.push_back(std::move(cookie));
    return {};
}

void CookieJar::store_set_cookie(std::string_view field, std::string_view url, std::int64_t now) {
    const auto parts = url_parts(url);
    if (!parts) return;
    std::string_view rest = field;
    const auto first_end = rest.find(';');
    const std::string_view pair = trim(rest.substr(0, first_end));
    rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end + 1);
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" is name "a" with value
    // "b=c".
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return;
    StoredCookie cookie;
    cookie.name = std::string(trim(pair.substr(0, equals)));
    cookie.value = std::string(trim(pair.substr(equals + 1)));
    cookie.domain = parts->host;
    cookie.host_only = true;
    cookie.path = default_path(parts->path);
    cookie.expires = INT64_MAX;
    std::optional<std::int64_t> max_age;
    // Each pass cuts one attribute off the front. Unknown attributes are skipped, and a repeated
    // one overrides the earlier.
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view attribute = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = attribute.find('=');
        const std::string key = ascii_lower(trim(attribute.substr(0, eq)));
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(eq + 1));
        if (key == "domain" && !value.empty()) {
            std::string domain = ascii_lower(value);
            while (domain.starts_with('.')) domain.erase(0, 1);
            StoredCookie probe;
            probe.domain = domain;
            // A Domain that does not cover the replying host discards the whole cookie, not just
            // the attribute. The probe keeps host_only false so that a parent domain is accepted.
            if (domain.empty() || !domain_covers(probe, parts->host)) return;
            cookie.domain = std::move(domain);
            cookie.host_only = false;
        } else if (key == "path" && value.starts_with('/')) {
            cookie.path = std::string(value);
        } else if (key == "max-age") {
            std::int64_t seconds = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // The number must fill the whole value; "60x" or an out-of-range number leaves the
            // expiry as it was.
            if (ec == std::errc{} && ptr == value.data() + value.size()) max_age = seconds;
        } else if (key == "secure") {
            cookie.secure = true;
        }
    }
    // Max-Age 60 at now 1000 gives 1060, and a sum that would overflow is capped. Zero or less
    // gives expiry 0; the cookie is still inserted, so it replaces the live one and the header
    // then leaves it out.
    if (max_age) cookie.expires = *max_age <= 0 ? 0 : (*max_age > INT64_MAX - now ? INT64_MAX : now + *max_age);
    (void)insert(std::move(cookie));
}

std::string CookieJar::cookie_header_for(std::string_view url, std::int64_t now) const {
    const auto parts = url_parts(url);
    if (!parts) return {};
    std::string header;
    std::lock_guard lock(mutex_);
    for (const auto& cookie : cookies_) {
        // A cookie is already expired in the second its expiry names.
        if (cookie.expires <= now || (cookie.secure && !parts->https)) continue;
        if (!domain_covers(cookie, parts->host) || !path_covers(cookie.path, parts->path)) continue;
        if (!header.empty()) header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    return header;
}

std::vector<StoredCookie> CookieJar::cookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

}  // namespace cloudapi::storages::api115
