// HTTP Basic credentials (RFC 7617) from an Authorization header value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::web::dav_share {

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The scheme word "Basic" in any ASCII case, one space, any further
// spaces, then canonical standard base64 of UTF-8 text holding ":". The
// user name is the text before the first ":", the password the rest.
// Absent for anything else.
std::optional<BasicCredentials> parse_basic_credentials(std::string_view value);

}  // namespace cloudapi::web::dav_share
