// The WebDAV "If" request header: lists of conditions on lock state tokens
// and entity tags, untagged (about the request's resource) or tagged with
// the resource they are about.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::net::webdav {

struct IfCondition {
    bool negated = false;
    // An entity tag ("[...]") rather than a state token ("<...>").
    bool is_etag = false;
    // The token without its angle brackets, or the entity tag as written.
    std::string value;
};

struct IfList {
    std::vector<IfCondition> conditions;
};

struct IfGroup {
    // The tag of tagged lists (a URI or a path, as written); absent for
    // lists about the request's resource.
    std::optional<std::string> resource;
    std::vector<IfList> lists;
};

// Absent when the value does not follow the grammar (the answer is 400).
std::optional<std::vector<IfGroup>> parse_if_header(std::string_view value);

// What a condition is checked against: the resource's entity tag (absent
// when it does not exist) and the tokens of the locks that cover it.
struct IfResourceState {
    std::optional<std::string> etag;
    std::vector<std::string> lock_tokens;
};

// True when one list holds: every condition in it holds for the resource
// the list is about.
bool if_header_holds(const std::vector<IfGroup>& groups,
                     const std::function<IfResourceState(const std::optional<std::string>&)>& state_of);

// Every state token the header names: the lock tokens the client holds.
std::vector<std::string> submitted_tokens(const std::vector<IfGroup>& groups);

}  // namespace cloudapi::net::webdav
