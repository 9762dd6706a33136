/*
 * Splits a request path at "/" before decoding it, then checks and joins the decoded pieces;
 * "/a//b%20c" gives relative "a/b c" and normalized "/a/b%20c".
 */
#include "web/path_guard.hpp"

#include <string>

#include "net/http/percent.hpp"

namespace cloudapi::web {

using net::http::percent_decode;

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The explicit length 3 is needed to include the NUL, where a plain literal would end.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<StaticPath> static_relative_path(std::string_view raw_path) {
    if (raw_path.empty() || raw_path.front() != '/') {
        return std::nullopt;
    }
    StaticPath out;
    out.trailing_slash = raw_path.back() == '/';
    std::size_t pos = 1;
    // After a final "/" pos equals the size; that round finds an empty piece and skips it.
    while (pos <= raw_path.size()) {
        auto end = raw_path.find('/', pos);
        if (end == std::string_view::npos) {
            end = raw_path.size();
        }
        std::string_view piece = raw_path.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) {
            continue;
        }
        auto decoded = percent_decode(piece);
        // Checking before decoding would let "%2e%2e" through.
        if (!decoded || !is_plain_file_name(*decoded)) {
            return std::nullopt;
        }
        out.relative /= *decoded;
        out.normalized += '/';
        out.normalized += piece;
    }
    return out;
}

}  // namespace cloudapi::web
