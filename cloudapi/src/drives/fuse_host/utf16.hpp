// UTF-8 <-> UTF-16 for names crossing the drive host: invalid UTF-8 and
// unpaired surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::drives::fuse_host {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The units of a NUL-terminated name up to its terminator (empty for null).
std::u16string_view terminated_view(const char16_t* name);

}  // namespace cloudapi::drives::fuse_host
