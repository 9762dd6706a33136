// The addresses of the 189 Cloud services an account talks to. They are
// deployment settings: empty unless the environment names them, and a
// request to an empty one fails at once with a clear error. Tests point an
// account at fake servers by building this record themselves.
#pragma once

#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api189 {

using kit::Result;

struct Cloud189Hosts {
    // The web host of the PC login page, from CLOUD189_WEB_URL.
    std::string web;
    // The sign-in host (QR code, image, scan state), from CLOUD189_LOGIN_URL.
    std::string sign_in;
    // The mobile web host, only named inside fixed return addresses, from
    // CLOUD189_MOBILE_URL.
    std::string mobile_web;
    // The web API host of every signed request, from CLOUD189_API_URL.
    std::string web_api;
    // The upload host, from CLOUD189_UPLOAD_URL.
    std::string upload;

    bool operator==(const Cloud189Hosts&) const = default;
};

// The record from the environment (each value without a trailing "/").
Cloud189Hosts cloud189_hosts_from_environment();

// The web channel identifier: "web_" followed by the web host's name.
std::string cloud189_channel_id(const Cloud189Hosts& hosts);

// `base` followed by `path`; GeneralFailure "<setting> is not set" when
// `base` is empty.
Result<std::string> cloud189_url(const std::string& base, const char* setting, std::string_view path);

}  // namespace cloudapi::storages::api189
