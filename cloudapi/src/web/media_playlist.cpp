/*
 * Builds M3U text from a list of paths and supplies the name order it uses. build_playlist pairs
 * each path with its last component, sorts the pairs with playlist_name_less and writes two lines
 * per file. The comparison decodes both names to code points so that it can walk them by character
 * and read digit runs as numbers. Nothing is kept between calls.
 */
#include "web/media_playlist.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "web/link_encoding.hpp"

namespace cloudapi::web {

using kit::ErrorKind;
using kit::Result;
using kit::VPath;
using kit::fail;
using kit::utf8_lossy;

namespace {

// Code points of well-formed UTF-8.
std::u32string code_points(std::string_view text) {
    // The cleaned copy is well-formed, which is why the loop can trust the lead byte for the
    // length and read the following bytes without a bounds check.
    const std::string clean = utf8_lossy(text);
    std::u32string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size();) {
        const auto lead = static_cast<unsigned char>(clean[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The lead byte gives its low bits and each further byte six more: C3 A9 starts as 3, then
        // (3 << 6) | 0x29 is 0xE9.
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Characters that Unicode classes as numeric (decimal digits, letter-like
// numerals and other numbers) in the scripts file names meet most.
bool is_numeric(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    if (c < 0xB2) return false;
    // The ranges must stay sorted and apart, since the search gives up at the first one that
    // starts above the character.
    static constexpr std::array<std::pair<char32_t, char32_t>, 39> kRanges{{
        {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x0660, 0x0669},
        {0x06F0, 0x06F9}, {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF},
        {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE6, 0x0BF2},
        {0x0C66, 0x0C6F}, {0x0CE6, 0x0CEF}, {0x0D66, 0x0D78}, {0x0E50, 0x0E59},
        {0x0ED0, 0x0ED9}, {0x0F20, 0x0F33}, {0x1040, 0x1049}, {0x17E0, 0x17E9},
        {0x1810, 0x1819}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089},
        {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
        {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A},
        {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F},
        {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xFF10, 0xFF19},
    }};
    for (const auto& [low, high] : kRanges) {
        if (c < low) return false;
        if (c <= high) return true;
    }
    return false;
}

// The run of ASCII digits from `at` as a number wrapping modulo 2^32, and
// the position after the run.
std::pair<std::uint32_t, std::size_t> digit_run(const std::u32string& text, std::size_t at) {
    // Unsigned arithmetic makes the wrap well defined: "4294967296" gives 0. Without a digit at
    // "at", the result is 0 with the position unchanged.
    std::uint32_t value = 0;
    while (at < text.size() && text[at] >= U'0' && text[at] <= U'9') {
        value = value * 10U + static_cast<std::uint32_t>(text[at] - U'0');
        ++at;
    }
    return {value, at};
}

}  // namespace

bool playlist_name_less(std::string_view a, std::string_view b) {
    const std::u32string left = code_points(a);
    const std::u32string right = code_points(b);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        const char32_t x = left[i];
        const char32_t y = right[j];
        if (x == y) {
            ++i;
            ++j;
            continue;
        }
        // For "ep2" and "ep10" the walk passes "ep", then meets "2" and "1"; the runs read 2 and
        // 10, so "ep2" comes first.
        if (is_numeric(x) && is_numeric(y)) {
            const auto [left_number, left_end] = digit_run(left, i);
            const auto [right_number, right_end] = digit_run(right, j);
            if (left_number != right_number) return left_number < right_number;
            // The extra step guarantees progress when both runs are empty, as for "²" against "³".
            // It can carry an index past the end, which the loop condition tolerates.
            i = left_end + 1;
            j = right_end + 1;
            continue;
        }
        return x < y;
    }
    // Reached when one name runs out, as with "x01" and "x1", whose runs both read 1; the bytes
    // then put "x01" first.
    return a < b;
}

Result<std::string> build_playlist(std::vector<std::string> paths, std::string_view link_base,
                                   std::string_view link_suffix) {
    std::vector<std::pair<std::string, std::string>> files;
    files.reserve(paths.size());
    for (auto& path : paths) {
        // The name is copied out before the path is moved into the same pair. One path without a
        // name fails the whole playlist.
        std::string name(VPath(path).file_name());
        if (name.empty()) return fail(ErrorKind::NotFound, "file_name not found");
        files.emplace_back(std::move(name), std::move(path));
    }
    // A stable sort keeps files of equal name from different folders in the order they came in.
    std::stable_sort(files.begin(), files.end(), [](const auto& x, const auto& y) {
        return playlist_name_less(x.first, y.first);
    });
    std::string out = "#EXTM3U\n";
    for (const auto& [name, path] : files) {
        out += "#EXTINF:0,";
        out += name;
        out += '\n';
        // The base should not end in "/", as one is added here. The path's own slashes are
        // escaped, so "/a/b.mp4" becomes the single segment "%2Fa%2Fb.mp4".
        out += link_base;
        out += '/';
        out += link_encode(path);
        out += link_suffix;
        out += '\n';
    }
    return out;
}

}  // namespace cloudapi::web
