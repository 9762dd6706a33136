#include "web/dav_share/dav_names.hpp"

#include "kit/utf8.hpp"

namespace cloudapi::web::dav_share {

using kit::append_utf8;

namespace {

// The plain characters a tree name never holds ("/" separates names on
// both sides and stays as it is).
constexpr std::string_view kReserved = "\\:*?\"<>|";
// Full-width forms are the plain code point + 0xFEE0: three UTF-8 bytes
// EF BC xx or EF BD xx.
constexpr char32_t kFullWidthOffset = 0xFEE0;

}  // namespace

std::string tree_form(std::string_view client_path) {
    std::string out;
    out.reserve(client_path.size());
    for (const char c : client_path) {
        if (kReserved.find(c) != std::string_view::npos) {
            append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(c)) + kFullWidthOffset);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string client_form(std::string_view tree_name) {
    std::string out;
    out.reserve(tree_name.size());
    std::size_t i = 0;
    while (i < tree_name.size()) {
        if (i + 3 <= tree_name.size() && static_cast<unsigned char>(tree_name[i]) == 0xEF) {
            const auto b1 = static_cast<unsigned char>(tree_name[i + 1]);
            const auto b2 = static_cast<unsigned char>(tree_name[i + 2]);
            const char32_t code = ((0xFu & 0xEF) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
            if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && code > kFullWidthOffset &&
                code - kFullWidthOffset < 0x80 &&
                kReserved.find(static_cast<char>(code - kFullWidthOffset)) != std::string_view::npos) {
                out.push_back(static_cast<char>(code - kFullWidthOffset));
                i += 3;
                continue;
            }
        }
        out.push_back(tree_name[i]);
        ++i;
    }
    return out;
}

}  // namespace cloudapi::web::dav_share
