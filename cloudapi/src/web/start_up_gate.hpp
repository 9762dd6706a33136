// The routes that show the tree (file streams, the WebDAV share) while the
// service starts: the listeners answer before the accounts are back, and a
// tree without them would answer 404 for a file that is only not loaded
// yet. Until start-up has loaded the accounts such a request answers 503
// with "Retry-After: 1", which clients (curl --retry, WebDAV clients) take
// as "try again", never as "not there".
#pragma once

#include "net/http_message.hpp"
#include "web/router.hpp"

namespace cloudapi::web {

RouteHandler once_started(RouteHandler inner);
net::Handler once_started(net::Handler inner);

}  // namespace cloudapi::web
