// Percent-decoding of request path pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::net::http {

// Decodes every "%XX" escape ("+" stays "+"). Absent when an escape is
// incomplete or not hexadecimal, or when the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace cloudapi::net::http
