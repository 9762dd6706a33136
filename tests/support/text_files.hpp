// Whole-file reads and writes for test fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cloudapi::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `text`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace cloudapi::testing
