// Splitting a configured command into program and arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::kit {

// Splits at runs of Unicode white space; leading and trailing white space
// yield no piece and quote characters have no meaning. Bytes that are not
// valid UTF-8 are kept inside their piece.
std::vector<std::string> split_at_unicode_whitespace(std::string_view text);

}  // namespace cloudapi::kit
