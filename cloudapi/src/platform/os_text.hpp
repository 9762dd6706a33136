// Turning bytes from the operating system (files, program output, interface
// names) into clean UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "kit/utf8.hpp"

namespace cloudapi::platform {

using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::utf8_lossy;

// The text without white space (space, tab, line feed, vertical tab, form
// feed, carriage return) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace cloudapi::platform
