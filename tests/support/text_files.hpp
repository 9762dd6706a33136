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

// Writes `home`/systemsettings.json with the fields the service requires
// (a file missing one is set aside and the defaults are used) followed by
// `fields`, a comma-separated list of JSON members such as
// R"("upload_delay_secs": 0)".
void write_system_settings(const std::filesystem::path& home, std::string_view fields);

}  // namespace cloudapi::testing
