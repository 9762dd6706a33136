// Routes that hand out what the tree holds (log files with account names and
// paths, file streams of every account): a caller on the loopback interface
// is served as is, any other caller needs a valid API token, in an
// "Authorization: Bearer" header or, for links opened in a browser or a
// player, in the query parameter "token". Others get 401 (503 while too many
// failed checks wait their turn).
#pragma once

#include <optional>
#include <string>

#include "net/http_message.hpp"
#include "web_server/router.hpp"

namespace cloudapi::web_server {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_peer(const net::Request& request);

// The token a request presents: the bearer header first, else the first
// "token" query parameter (percent-decoded).
std::optional<std::string> presented_token(const net::Request& request);

RouteHandler loopback_or_token(RouteHandler inner);

}  // namespace cloudapi::web_server
