/*
 * Finds a content type by cutting the extension from a file name, lowering its case and searching
 * a constant table. The search relies on the table's order, which is checked while compiling. The
 * views returned point to string literals, so they stay valid for the whole run.
 */
#include "net/http/mime_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace cloudapi::net::http {

namespace {

// Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> kTypes{{
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The strict comparison refuses duplicates as well as a wrong order. A prefix sorts before the
// longer word, so "m3u" stands before "m3u8".
constexpr bool sorted() {
    for (std::size_t i = 1; i < kTypes.size(); ++i) {
        if (!(kTypes[i - 1].first < kTypes[i].first)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted(), "the table must stay sorted for binary search");

constexpr std::string_view kDefault = "application/octet-stream";

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    // Directories go first, so that a dot in one is not taken for the extension: "a.b/readme"
    // becomes "readme" and gets the default.
    auto slash = file_name.find_last_of('/');
    if (slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    auto dot = file_name.rfind('.');
    // The last dot counts: "backup.tar.gz" is looked up as "gz". A name with no dot, with its last
    // dot in front (".png") or at the end ("photo.") has no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) {
        return kDefault;
    }
    std::string extension(file_name.substr(dot + 1));
    for (char& c : extension) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char above 127 may have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto it = std::lower_bound(kTypes.begin(), kTypes.end(), extension,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    // lower_bound gives the first entry not below the key, which may be another one: "jpe" lands
    // on "jpeg". The test for end must come first, since a key past the last entry, such as "zzz",
    // leaves nothing to look at.
    if (it == kTypes.end() || it->first != extension) {
        return kDefault;
    }
    return it->second;
}

}  // namespace cloudapi::net::http
