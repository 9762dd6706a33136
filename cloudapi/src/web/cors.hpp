// The web server's permissive CORS layer (the API route only). Being the
// outermost CORS policy it answers every OPTIONS request itself, so that a
// browser's preflight never reaches the API's own checks, and it gives every
// other response Access-Control-Allow-Origin "*" and
// Access-Control-Expose-Headers "*", replacing what an inner policy set.
#pragma once

#include "web/router.hpp"

namespace cloudapi::web {

RouteHandler permissive_cors(RouteHandler inner);

}  // namespace cloudapi::web
