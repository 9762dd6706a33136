// Routes that hand out what the tree holds (log files with account names and
// paths, file streams of every account): a caller on the loopback interface
// that names a loopback host and runs as the service's own user (or root) is
// served as is, any other caller (another local user too) needs a valid
// API token, in an "Authorization: Bearer" header or, for links opened in a
// browser or a player, in the query parameter "token". Others get 401 (503
// while the caller's failed checks wait too long).
//
// The Host is checked because a web page the user opens can point a name of
// its own at 127.0.0.1 (DNS rebinding) and so reach the port through the
// user's browser; such a page's requests carry its own name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "web/router.hpp"

namespace cloudapi::web {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_peer(const net::Request& request);

// True when `authority` (a Host value, port optional) is "localhost", a name
// ending in ".localhost", an address in 127.0.0.0/8 or "[::1]".
bool names_loopback_host(std::string_view authority);

// The token a request presents: the bearer header first, else the first
// "token" query parameter (percent-decoded).
std::optional<std::string> presented_token(const net::Request& request);

// Whether a token that is not an API token still opens the route for this
// request (the stream tokens of playlist links).
using OtherTokenCheck = std::function<bool(std::string_view token, const PathParams& params)>;

RouteHandler loopback_or_token(RouteHandler inner, OtherTokenCheck other = {});

}  // namespace cloudapi::web
