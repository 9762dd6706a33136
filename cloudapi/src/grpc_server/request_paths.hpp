// The request fields that name a path of the virtual tree, and the check
// every such field passes before its handler runs: no component "." or
// "..", no NUL. URLs, entry names and local paths of the computer are not
// virtual-tree paths and are not listed.
#pragma once

#include <span>
#include <string_view>

#include <google/protobuf/message.h>

#include "kit/core_error.hpp"

namespace cloudapi::grpc_server {

using kit::VoidResult;

struct PathField {
    std::string_view method;
    // Field names from the request message down, joined by ".": a repeated
    // message field or a repeated string field is checked item by item.
    std::string_view field;
};

// Every checked field, by method.
std::span<const PathField> request_path_fields();

// The first listed field of `method` whose value is refused gives
// InvalidInput "invalid path: <quoted value>"; a method without listed
// fields passes.
VoidResult check_request_paths(std::string_view method, const google::protobuf::Message& request);

}  // namespace cloudapi::grpc_server
