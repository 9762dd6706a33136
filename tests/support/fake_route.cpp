/*
 * Matches request paths against route patterns by cutting both at their slashes and walking the
 * pieces side by side. The constructor splits the pattern once; match splits the still encoded
 * path on each call and decodes a piece only after the cut, so %2F inside a piece does not act as
 * a separator.
 */
#include "support/fake_route.hpp"

#include "support/fake_http_message.hpp"

namespace cloudapi::testing {

namespace {

// The leading slash yields an empty first segment: "/a/b" gives "", "a", "b", and "/a/" ends in
// another empty one.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = path.find('/', begin);
        segments.push_back(path.substr(begin, slash - begin));
        if (slash == std::string_view::npos) break;
        begin = slash + 1;
    }
    return segments;
}

bool is_capture(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

FakeRoutePattern::FakeRoutePattern(std::string_view pattern) : any_(pattern == "*") {
    if (any_) return;
    for (std::string_view segment : split_segments(pattern)) segments_.emplace_back(segment);
}

std::optional<std::map<std::string, std::string>> FakeRoutePattern::match(
    std::string_view raw_path) const {
    std::map<std::string, std::string> captures;
    if (any_) {
        captures["*"] = fake_percent_decode(raw_path, false);
        return captures;
    }
    const std::vector<std::string_view> parts = split_segments(raw_path);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const std::string& segment = segments_[i];
        if (segment == "*" && i + 1 == segments_.size()) {
            std::string rest;
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (j > i) rest += '/';
                rest += parts[j];
            }
            captures["*"] = fake_percent_decode(rest, false);
            return captures;
        }
        if (i >= parts.size()) return std::nullopt;
        const std::string part = fake_percent_decode(parts[i], false);
        if (is_capture(segment)) {
            if (part.empty()) return std::nullopt;
            captures[segment.substr(1, segment.size() - 2)] = part;
        } else if (segment != part) {
            return std::nullopt;
        }
    }
    // Longer paths end here: "/a/b" has three segments against two for "/a".
    if (parts.size() != segments_.size()) return std::nullopt;
    return captures;
}

}  // namespace cloudapi::testing
