// The WebDAV protocol engine: serves a DavFileSystem under a path prefix
// (class 1 and 2: OPTIONS, PROPFIND, PROPPATCH, GET, HEAD, PUT, MKCOL,
// DELETE, COPY, MOVE, LOCK, UNLOCK) with an in-memory lock table. It strips
// the prefix before the backend sees a path and puts it back into every
// href it writes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http_message.hpp"
#include "net/webdav/dav_fs.hpp"
#include "net/webdav/lock_table.hpp"
#include "kit/task.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

struct DavSettings {
    // "/dav": request paths start with it.
    std::string prefix;
    std::shared_ptr<DavFileSystem> fs;
    std::shared_ptr<LockTable> locks;
};

class DavHandler {
public:
    explicit DavHandler(DavSettings settings);

    // Answers one request. `principal`, when set, is recorded as the owner
    // of the locks the request takes; a lock with an owner yields only to
    // requests of the same principal.
    Task<void> handle(Request& request, ResponseWriter& writer,
                      std::optional<std::string> principal) const;

private:
    std::shared_ptr<const DavSettings> settings_;
};

}  // namespace cloudapi::net::webdav
