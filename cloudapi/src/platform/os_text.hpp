// Turning bytes from the operating system into valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::platform {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace cloudapi::platform
