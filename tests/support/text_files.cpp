/*
 * Reads and writes whole fixture files in binary mode, so the bytes on disk are exactly those the
 * test passed.
 */
#include "support/text_files.hpp"

#include <fstream>
#include <sstream>

namespace cloudapi::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << text;
}

void write_system_settings(const std::filesystem::path& home, std::string_view fields) {
    std::string text = R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 4, "max_process_tasks": 4)";
    // The object above still lacks its closing brace. With empty `fields` no comma may be added,
    // or the JSON would not parse.
    if (!fields.empty()) {
        text += ", ";
        text += fields;
    }
    text += "}";
    write_file(home / "systemsettings.json", text);
}

}  // namespace cloudapi::testing
