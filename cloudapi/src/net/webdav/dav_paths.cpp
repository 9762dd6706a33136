#include "net/webdav/dav_paths.hpp"

#include "net/http/percent.hpp"

namespace cloudapi::net::webdav {

namespace {

bool has_bad_segment(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool stays_unescaped(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::optional<std::string> dav_path_of(std::string_view request_path, std::string_view prefix) {
    if (!request_path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = request_path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    auto decoded = web_server::percent_decode(rest);
    if (!decoded || has_bad_segment(*decoded)) return std::nullopt;
    if (decoded->empty() || decoded->front() != '/') decoded->insert(decoded->begin(), '/');
    return decoded;
}

std::optional<std::string_view> destination_request_path(std::string_view value) {
    const auto scheme_end = value.find("://");
    if (scheme_end != std::string_view::npos && value.find('/') > scheme_end) {
        const auto path_start = value.find('/', scheme_end + 3);
        if (path_start == std::string_view::npos) return std::nullopt;
        value = value.substr(path_start);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return value.substr(0, value.find_first_of("?#"));
}

std::string normalized(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    return std::string(path);
}

std::optional<std::string> parent_path(std::string_view path) {
    if (path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

bool is_at_or_below(std::string_view path, std::string_view ancestor) {
    if (ancestor == "/") return true;
    if (!path.starts_with(ancestor)) return false;
    return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

std::string child_path(std::string_view path, std::string_view name) {
    std::string out(path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string href_of(std::string_view prefix, std::string_view path, bool collection) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(prefix.size() + path.size() * 3 + 1);
    out.append(prefix.data(), prefix.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (stays_unescaped(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    if (collection && (out.empty() || out.back() != '/')) out.push_back('/');
    if (out.empty()) out.push_back('/');
    return out;
}

}  // namespace cloudapi::net::webdav
