// The "/dav" route: the shared WebDAV engine over the virtual tree, built
// once from the web settings, behind the Basic-credentials check.
#pragma once

#include <memory>

#include "settings/config.hpp"
#include "net/http_message.hpp"
#include "net/webdav/dav_handler.hpp"
#include "kit/task.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using settings::WebConfig;

// The engine under "/dav" over a WebDavFs with `webdav_root` and
// `webdav_readonly`, with an in-memory lock table.
std::shared_ptr<const net::webdav::DavHandler> build_dav_handler(const WebConfig& config);

// Checks the request's credentials (see dav_auth.hpp) and hands it to the
// engine: with the user name as sent as principal when they are accepted;
// without one when there are none and guests are let in; else 401 with the
// realm "tavrin-webdav". Wrong credentials are answered only after the
// back-off delay.
Task<void> handle_dav_request(std::shared_ptr<const net::webdav::DavHandler> handler, bool enable_guest,
                              net::Request& request, net::ResponseWriter& writer);

// The route's handler, from the loaded configuration (the defaults when
// none is loaded).
net::Handler dav_route();

}  // namespace cloudapi::web::dav_share
