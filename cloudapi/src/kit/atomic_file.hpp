// Whole-file writes that a crash cannot leave half done, and setting aside
// a file that failed to parse before anything overwrites it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::kit {

// Writes `content` to a temporary file beside `path`, flushes it to disk,
// renames it over `path` and flushes the folder. On failure `path` keeps its
// old content and the temporary file is gone. Every such file is the
// service's own (settings, registries, stores, queue records): it is created
// with mode 0600 from the start, whatever the umask.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Renames `path` to "<name>.bad", or to "<name>.bad.1", "<name>.bad.2", ...
// when earlier copies exist: an older copy is never replaced. Gives the new
// name, or nothing when the file is missing or cannot be renamed (logged).
std::optional<std::filesystem::path> set_aside_bad_file(const std::filesystem::path& path);

}  // namespace cloudapi::kit
