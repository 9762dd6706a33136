// Request paths that name local files. Outside input never steers a path out
// of its folder: every piece is checked after percent-decoding, so "..",
// "%2e%2e", an encoded "/" ("%2F") or a "\" never reach the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::web {

// A single name that can only denote an entry directly inside a folder: not
// empty, not "." or "..", and free of "/", "\" and NUL.
bool is_plain_file_name(std::string_view name);

struct StaticPath {
    // Percent-decoded pieces joined; empty for the root itself.
    std::filesystem::path relative;
    // The request path ended in "/" (a folder was asked for as a folder).
    bool trailing_slash = false;
    // The pieces as sent, each after one "/" ("" for the root): a redirect
    // target that cannot turn into "//host".
    std::string normalized;
};

// The path of a request (as sent, percent-encoded, starting with "/") as a
// path relative to the web root. Empty pieces ("//") are skipped. Absent
// when an escape is invalid or a decoded piece is not a plain file name.
std::optional<StaticPath> static_relative_path(std::string_view raw_path);

}  // namespace cloudapi::web
