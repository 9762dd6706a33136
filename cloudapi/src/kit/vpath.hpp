// Virtual paths of the drive: a list of components. Only "/" separates:
// a "\" is part of a name, as on the drive and "/dav" (a local folder holds
// `back\slash` as one file). "." and empty parts are dropped, ".." is kept
// as a literal component (a virtual path never climbs). Comparison is
// component by component, so "/a//b", "a/b/" and "a/./b" are the same path.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::kit {

class VPath {
public:
    // The root "/".
    VPath() = default;
    explicit VPath(std::string_view text);

    bool is_root() const { return parts_.empty(); }
    const std::vector<std::string>& components() const { return parts_; }

    // The root's parent is the root.
    VPath parent() const;
    // The last component; empty for the root.
    std::string_view file_name() const;
    // Appends `name`, split and cleaned the same way as a whole path.
    VPath join(std::string_view name) const;

    // "/" for the root, otherwise "/a/b".
    std::string str() const;

    // Whether `prefix` is this path or one of its ancestors.
    bool starts_with(const VPath& prefix) const;

    bool operator==(const VPath&) const = default;
    std::strong_ordering operator<=>(const VPath&) const = default;

private:
    std::vector<std::string> parts_;
};

std::size_t hash_value(const VPath& path);

// Whether an outside name (from the API, a listing, a saved record) can be
// used as exactly one path component: not empty, not "." or "..", and no
// "/", "\" or NUL.
bool is_safe_path_component(std::string_view name);

}  // namespace cloudapi::kit

template <>
struct std::hash<cloudapi::kit::VPath> {
    std::size_t operator()(const cloudapi::kit::VPath& path) const noexcept {
        return cloudapi::kit::hash_value(path);
    }
};
