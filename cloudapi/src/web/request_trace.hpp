// The request tracing layer (the API and WebDAV routes): inside a DEBUG span
// "http-request", DEBUG events when a request starts ("started {method}
// {path}"), when its response head is ready and when its body has ended,
// each later one with the latency in
// milliseconds; an ERROR event, with the latency, for a response with a
// server-error status or a request that failed without one. Target
// cloudapi::web_server. Headers are never logged.
#pragma once

#include "web/router.hpp"

namespace cloudapi::web {

RouteHandler request_tracing(RouteHandler inner);

}  // namespace cloudapi::web
