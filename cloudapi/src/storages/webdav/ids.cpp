/*
 * Converts between item names, entry ids and the hrefs of listings, and compares ids. Ids stay
 * percent-encoded: they are split at separators first and decoded afterwards, so an encoded "/"
 * never acts as a separator. Comparisons decode both sides, since the same item can be spelled
 * with different escapes. The functions share no state and depend only on their arguments.
 */
#include "storages/webdav/ids.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "kit/utf8.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::webdav {

using kit::is_safe_path_component;
using kit::is_valid_utf8;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Returns -1 for anything but a hex digit; callers test for that before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on the still encoded id: "/Docs/a%2Fb/" gives "a%2Fb", and an id of separators only gives
// an empty view.
std::string_view last_component(std::string_view id) {
    while (!id.empty() && is_separator(id.back())) id.remove_suffix(1);
    const auto cut = id.find_last_of("/\\");
    return cut == std::string_view::npos ? id : id.substr(cut + 1);
}

}  // namespace

std::string percent_encode_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Unsigned, so that bytes above 127 give valid table indexes: 0xC3 splits into 12 and 3
        // and is written "%C3".
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

std::string child_id(std::string_view folder_id, std::string_view name) {
    std::string id(folder_id);
    if (id.empty() || !is_separator(id.back())) id += '/';
    id += percent_encode_name(name);
    // This changes only the folder part, because a "\" in the name has already become "%5C".
    std::replace(id.begin(), id.end(), '\\', '/');
    return id;
}

std::string collection_path(std::string_view id) {
    std::string path(id);
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::optional<std::string> parent_id(std::string_view id) {
    std::string_view trimmed = id;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto cut = trimmed.rfind('/');
    // An id of slashes only trims to nothing, and one without any "/" has no parent to cut at;
    // both give none.
    if (trimmed.empty() || cut == std::string_view::npos) return std::nullopt;
    if (cut == 0) return std::string("/");
    return std::string(trimmed.substr(0, cut));
}

std::string unencoded_child_id(std::string_view folder_id, std::string_view name) {
    std::string id;
    std::string_view rest = folder_id;
    // Empty parts are skipped, so "//a\b/" and "c" give "/a/b/c", and the root "/" adds nothing
    // before the name.
    while (!rest.empty()) {
        const auto end = rest.find_first_of("/\\");
        const auto part = rest.substr(0, end);
        if (!part.empty()) id += "/" + std::string(part);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return id + "/" + std::string(name);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the "%", so a cut-off "%4" at the end is copied as
        // it stands. Decoding is a single pass: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> name_of_id(std::string_view id) {
    std::string name = percent_decode(last_component(id));
    // The check must follow decoding, since "%2E%2E" becomes ".." only then.
    if (!is_valid_utf8(name) || !is_safe_path_component(name)) return std::nullopt;
    return name;
}

std::optional<std::string> id_from_href(std::string_view href, std::string_view root) {
    std::string path;
    if (href.find("://") != std::string_view::npos) {
        auto url = boost::urls::parse_uri(href);
        if (!url) return std::nullopt;
        path = std::string(url->encoded_path());
    } else {
        path = std::string(href);
    }
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rest = path;
    std::string_view root_rest = root;
    // Each turn takes one component off the root and the matching one off the href. With root
    // "/remote/dav", "/remote/dav/Docs/" leaves "/Docs/", while "/remote/davx" fails because whole
    // components are compared.
    for (;;) {
        while (!root_rest.empty() && root_rest.front() == '/') root_rest.remove_prefix(1);
        if (root_rest.empty()) break;
        const auto root_part = root_rest.substr(0, root_rest.find('/'));
        root_rest.remove_prefix(root_part.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        const auto part = rest.substr(0, rest.find('/'));
        if (part.empty() || percent_decode(part) != percent_decode(root_part)) return std::nullopt;
        rest.remove_prefix(part.size());
    }
    if (rest.empty()) return std::string("/");
    // Servers differ in the case of their escapes (apache2 writes "%c3%a9"):
    // ids take the upper case that ids made here use, so that a listed file
    // keeps the id it was made with and is not taken for another one.
    std::string id(rest);
    // Skipping past each escape keeps plain text unchanged: in "%25c3" the "c3" is not an escape
    // and stays lower case.
    for (std::size_t i = 0; i + 2 < id.size(); ++i) {
        if (id[i] != '%' || hex_value(id[i + 1]) < 0 || hex_value(id[i + 2]) < 0) continue;
        for (std::size_t k = i + 1; k <= i + 2; ++k) {
            if (id[k] >= 'a' && id[k] <= 'f') id[k] = static_cast<char>(id[k] - 'a' + 'A');
        }
        i += 2;
    }
    return id;
}

// Trimming comes before decoding, so a final "%2F" counts as part of the name. "/f%281%29/" and
// "/f(1)" are the same id.
bool same_id(std::string_view a, std::string_view b) {
    return percent_decode(trim_trailing_slashes(a)) == percent_decode(trim_trailing_slashes(b));
}

// The result views the caller's text and must not outlive it.
std::string_view trim_trailing_slashes(std::string_view id) {
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    return id;
}

}  // namespace cloudapi::storages::webdav
