// From the program's errors to the kinds the WebDAV engine answers with.
#pragma once

#include "kit/core_error.hpp"
#include "net/webdav/dav_fs.hpp"

namespace cloudapi::web::dav_share {

using kit::CoreError;

// NotFound, PermissionDenied, InsufficientStorage, PathTooLong,
// AlreadyExists and Unsupported keep their meaning; every other kind is a
// general failure. The error's text goes to the log, never to the client.
net::webdav::DavError to_dav_fs_error(CoreError error);

}  // namespace cloudapi::web::dav_share
