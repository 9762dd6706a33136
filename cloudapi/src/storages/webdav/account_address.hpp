// The parts of a WebDAV account derived from the server address the user
// typed: the normalised address every request path is appended to, the
// account user (the second half of the registry key) and the server path
// that hrefs in listings start with.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::webdav {

using kit::Result;

struct WebDavAccountAddress {
    // Lower-case scheme and host, no default port, the path without
    // trailing "/": "https://dav.example.com/remote/dav".
    std::string server_url;
    // username "@" host ["-" port] path-with-"/"-as-"-":
    // "me@dav.example.com-8080-remote-dav".
    std::string user;
    // The path without trailing "/", as encoded in the URL; "" for none.
    std::string root;
};

// UrlParse for an address that is not an absolute http or https URL with
// a host (other schemes would reach the transport as something it must
// not open).
Result<WebDavAccountAddress> parse_webdav_address(std::string_view server_url,
                                                  std::string_view username);

// "Basic " and the Base64 of username ":" password.
std::string basic_auth_header(std::string_view username, std::string_view password);

}  // namespace cloudapi::storages::webdav
