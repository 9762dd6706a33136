// LOCK (new locks, refreshes, and the empty file a lock of an unmapped path
// creates) and UNLOCK.
#pragma once

#include "net/webdav/dav_request.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

Task<void> handle_lock(DavRequest& dav);
Task<void> handle_unlock(DavRequest& dav);

}  // namespace cloudapi::net::webdav
