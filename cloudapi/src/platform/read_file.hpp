// Reading a whole small file, including /proc and /sys files whose size the
// system reports as 0.
#pragma once

#include <filesystem>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::platform {

using kit::Result;

// The file's bytes, unchanged.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace cloudapi::platform
