// PROPFIND (depth 0 and 1; infinity is refused as RFC 4918 allows) and
// PROPPATCH, whose changes all fail: the properties here are the live ones
// of the files and cannot be set.
#pragma once

#include "net/webdav/dav_request.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

Task<void> handle_propfind(DavRequest& dav);
Task<void> handle_proppatch(DavRequest& dav);

}  // namespace cloudapi::net::webdav
