// The cookie jar of the 115 web sign-ins and of restored accounts: cookies
// by domain, path and name with their expiry, filled from saved records,
// from pasted browser exports or from the Set-Cookie fields of replies, and
// read back whole to build the account's session. One jar per sign-in, so
// that the cookies of concurrent sign-ins never mix.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api115 {

using kit::VoidResult;

struct StoredCookie {
    std::string name;
    std::string value;
    // Without a leading ".", lower case.
    std::string domain;
    // true: that host only; false: the domain and its subdomains.
    bool host_only = false;
    std::string path = "/";
    // Unix seconds.
    std::int64_t expires = 0;
    bool secure = false;

    bool operator==(const StoredCookie&) const = default;
};

class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Adds the cookie, replacing one of the same domain, path and name.
    // Refuses (CookieStore, the value not shown) an empty or malformed name,
    // a value that could not travel in a Cookie field (a control character
    // or ";"), or an empty domain.
    VoidResult insert(StoredCookie cookie);

    // Files one Set-Cookie field of a reply from `url`; a field that does
    // not parse, or whose Domain does not cover the host, is ignored.
    // Max-Age sets the expiry; without it (Expires is not read) the cookie
    // lasts as long as the jar, which lives for one sign-in.
    void store_set_cookie(std::string_view field, std::string_view url, std::int64_t now);

    // The Cookie field for a request to `url` (empty: none), of the
    // unexpired cookies that cover it.
    std::string cookie_header_for(std::string_view url, std::int64_t now) const;

    // Every cookie in insertion order, whatever its domain, path or expiry.
    std::vector<StoredCookie> cookies() const;

private:
    mutable std::mutex mutex_;
    std::vector<StoredCookie> cookies_;
};

}  // namespace cloudapi::storages::api115
