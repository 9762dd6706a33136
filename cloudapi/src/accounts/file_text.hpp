// Reading the account files whole, as text: byte sequences that are not
// UTF-8 become U+FFFD, so a damaged byte spoils one value, not the file.
#pragma once

#include <filesystem>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::accounts {

using kit::Result;

// Io when the file is missing or cannot be read. Blocking.
Result<std::string> read_text_lossy(const std::filesystem::path& path);

}  // namespace cloudapi::accounts
