/*
 * Cuts path text at "/" into components and builds new paths from them. The constructor and join
 * share append_parts, so both clean text alike; parent and join change a copy and leave the
 * original path as it was.
 */
#include "vpath.hpp"

#include <algorithm>

namespace cloudapi::kit {

namespace {

void append_parts(std::vector<std::string>& parts, std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('/');
        std::string_view part = text.substr(0, end);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        // npos + 1 would wrap to 0 and remove nothing, so the loop has to end here.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

}  // namespace

VPath::VPath(std::string_view text) { append_parts(parts_, text); }

VPath VPath::parent() const {
    VPath out = *this;
    if (!out.parts_.empty()) {
        out.parts_.pop_back();
    }
    return out;
}

std::string_view VPath::file_name() const {
    // The view points into this path's own storage, so it must not outlive the path.
    return parts_.empty() ? std::string_view() : std::string_view(parts_.back());
}

VPath VPath::join(std::string_view name) const {
    VPath out = *this;
    append_parts(out.parts_, name);
    return out;
}

std::string VPath::str() const {
    if (parts_.empty()) {
        return "/";
    }
    std::string out;
    for (const auto& part : parts_) {
        out += '/';
        out += part;
    }
    return out;
}

bool VPath::starts_with(const VPath& prefix) const {
    // The size check comes first because std::equal reads as many parts from this path as the
    // prefix has. Whole parts are compared, so "/ab" does not start with "/a".
    return prefix.parts_.size() <= parts_.size() &&
           std::equal(prefix.parts_.begin(), prefix.parts_.end(), parts_.begin());
}

std::size_t hash_value(const VPath& path) {
    std::size_t seed = path.components().size();
    for (const auto& part : path.components()) {
        seed ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

bool is_safe_path_component(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before the
    // NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace cloudapi::kit
