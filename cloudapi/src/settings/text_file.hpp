// Reading a whole settings file as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::settings {

using kit::Result;

// The whole content of `path`. A missing or unreadable file, and content that
// is not valid UTF-8, fail with Io.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace cloudapi::settings
