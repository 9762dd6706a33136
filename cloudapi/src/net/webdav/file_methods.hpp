// GET and HEAD of files (single byte ranges, entity-tag and date
// conditions) and PUT, which replaces a file's whole content.
#pragma once

#include "net/webdav/dav_request.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

Task<void> handle_get(DavRequest& dav, bool head_only);
Task<void> handle_put(DavRequest& dav);

}  // namespace cloudapi::net::webdav
