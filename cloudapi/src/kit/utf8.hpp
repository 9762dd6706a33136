// Checking and cleaning UTF-8 text that comes from outside: the environment,
// the operating system, files and clouds.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::kit {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (which the caller has checked).
void append_utf8(std::string& out, char32_t cp);

}  // namespace cloudapi::kit
