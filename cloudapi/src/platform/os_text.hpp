// Turning bytes from the operating system (files, program output, interface
// names) into clean UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::platform {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without white space (space, tab, line feed, vertical tab, form
// feed, carriage return) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace cloudapi::platform
