// Route patterns of the fake server. A pattern is compared segment by
// segment with the request path (decoded):
//   "/open/folder/add"     that path only
//   "/files/{id}/content"  "{id}" takes any one non-empty segment
//   "/dav/*"               a trailing "*" takes the rest, any depth, even none
//   "*"                    every path
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::testing {

class FakeRoutePattern {
public:
    explicit FakeRoutePattern(std::string_view pattern);

    // The captures when `raw_path` (percent-encoded, no query) matches.
    std::optional<std::map<std::string, std::string>> match(std::string_view raw_path) const;

private:
    std::vector<std::string> segments_;
    bool any_ = false;
};

}  // namespace cloudapi::testing
