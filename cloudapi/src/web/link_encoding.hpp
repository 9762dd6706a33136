// The encoding of file names and paths in links and download headers: every
// byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case
// hexadecimal), "/" included.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::web {

std::string link_encode(std::string_view text);

}  // namespace cloudapi::web
