/*
 * Text helpers for names and paths, plus a source of UUIDs. to_windows_compatible_name sets the
 * mapping that two others depend on: has_unstored_form tells in advance whether it would change a
 * name, and alike_path applies it component by component. The mapping and has_unstored_form must
 * change together, since callers skip the mapping when the test says no. Apart from the per-thread
 * UUID generator, nothing here keeps state.
 */
#include "vfs/entry/names.hpp"

#include <cerrno>
#include <cstdint>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::VPath;
using kit::VoidResult;
using kit::append_utf8;
using kit::debug_quoted;
using kit::io_error_from_errno;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string to_windows_compatible_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                // ":" is 0x3A and becomes U+FF1A, so one byte turns into three and the result can
                // outgrow the reserved size.
                append_utf8(out, static_cast<char32_t>(c) + 0xFEE0);
                break;
            case '\r':
            case '\n':
                out += ' ';
                break;
            default:
                out += c;
        }
    }
    // Runs after the mapping, so a line break at the end, by now a space, goes too: "a." followed
    // by a line feed ends as "a".
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

bool has_unstored_form(std::string_view name) {
    if (name.find_first_of("/\\:*?\"<>|\r\n") != std::string_view::npos) return true;
    // Looking at the last character is enough: the trimming takes nothing off unless that one is
    // "." or a space.
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

std::string alike_path(std::string_view path) {
    const VPath parts(path);
    std::string out;
    for (const std::string& component : parts.components()) {
        out += '/';
        const std::string mapped = component == ".." ? component : to_windows_compatible_name(component);
        // A component such as "..." maps to nothing and is kept as it is, so that it does not
        // vanish from the key.
        out += mapped.empty() ? component : mapped;
    }
    return out.empty() ? std::string("/") : out;
}

VoidResult check_stored_name_length(std::string_view stored_name) {
    if (stored_name.size() <= kMaxStoredNameBytes) return {};
    return std::unexpected(
        io_error_from_errno(ENAMETOOLONG, debug_quoted(stored_name) + " is longer than 255 bytes once stored"));
}

std::string join_windows_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && !is_separator(out.back())) out += '\\';
    out += name;
    return out;
}

std::string join_virtual_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string_view> name_extension(std::string_view name) {
    // ".profile" has no extension, "a.tar.gz" has "gz", and "clip." has an empty one, which is not
    // the same as none.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string new_uuid_text() {
    // One generator object may not be used by several threads at once, so each thread has its own.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

namespace {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_trailing_whitespace(std::string_view text) {
    while (!text.empty()) {
        // The start of the last UTF-8 sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto lead = static_cast<unsigned char>(text[start]);
        const std::size_t length = text.size() - start;
        char32_t c = 0;
        if (length == 1 && lead < 0x80) {
            c = lead;
        } else if (length == 2 && (lead & 0xE0) == 0xC0) {
            c = (lead & 0x1Fu) << 6 | (static_cast<unsigned char>(text[start + 1]) & 0x3Fu);
        } else if (length == 3 && (lead & 0xF0) == 0xE0) {
            c = (lead & 0x0Fu) << 12 | (static_cast<unsigned char>(text[start + 1]) & 0x3Fu) << 6 |
                (static_cast<unsigned char>(text[start + 2]) & 0x3Fu);
        } else {
            // Four-byte and malformed sequences end the trimming; no white space in the test above
            // lies beyond U+3000, which takes three bytes.
            break;
        }
        if (!is_unicode_white_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace cloudapi::vfs::entry
