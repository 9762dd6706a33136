// Reply bodies as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::http_client {

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes a body to UTF-8 by the charset of its Content-Type (UTF-8 when it
// names none or one this system does not know); bytes that cannot be
// decoded become U+FFFD.
std::string decode_body_text(std::string body, std::optional<std::string_view> content_type);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string text);

}  // namespace cloudapi::http_client
