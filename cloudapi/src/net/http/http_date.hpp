// HTTP dates (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::net::http {

// Seconds since 1970-01-01 UTC in IMF-fixdate form.
std::string format_http_date(std::int64_t unix_seconds);

// Reads an IMF-fixdate; absent for any other form or an invalid date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace cloudapi::net::http
