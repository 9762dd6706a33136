// The methods that change the tree: MKCOL, DELETE, COPY and MOVE.
#pragma once

#include "net/webdav/dav_request.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

Task<void> handle_mkcol(DavRequest& dav);
Task<void> handle_delete(DavRequest& dav);
Task<void> handle_copy_move(DavRequest& dav, bool move);

}  // namespace cloudapi::net::webdav
