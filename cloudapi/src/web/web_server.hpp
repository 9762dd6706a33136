// The web front: one route table served on the plain HTTP port and, when a
// certificate and a key are configured, on the HTTPS port, each on "[::]"
// and "0.0.0.0", HTTP/1.1 and HTTP/2 on every listener.
//
// Routes, in the order they are tried:
//   "/tavrin.TavrinFileSrv/*rest"  every method  API        CORS, tracing,
//                                                           access check
//   "/dav", "/dav/", "/dav/*path"  every method  WebDAV     tracing
//   "/static/:scheme/:host/:preview/*path"  GET, HEAD  file streams
//   "/log/:log_file_name"          GET, HEAD     log files (a token
//                                                off the loopback interface)
//   any other path                 GET, HEAD     static files of the web root
// A request of another method on the last three gets 405.
#pragma once

#include <filesystem>
#include <vector>

#include "settings/config.hpp"
#include "kit/core_error.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"
#include "web/router.hpp"

namespace cloudapi::web {

using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using settings::ConfigFile;

// The handlers that other modules provide for the web front's routes.
struct WebHandlers {
    // The API, for every path under "/tavrin.TavrinFileSrv/". Without one,
    // the API speaks gRPC and gRPC-web over a service without handlers, so
    // every method answers status 12 (Unimplemented).
    net::Handler api;
    // The WebDAV share at "/dav". Without one: 404.
    net::Handler dav;
    // File streams; takes the decoded parameters "scheme", "host",
    // "preview" and "path" (the rest of the path after the slash that
    // follows "preview"). Without one: 404.
    ParamHandler static_stream;
};

// The route table above over `web_root`, as every listener serves it.
// Built from its arguments alone, so that a connection can be served
// without a listener.
net::Handler build_web_router(std::filesystem::path web_root, WebHandlers handlers);

// A listener's task: it ends with the I/O error that stopped the listener.
using ListenerTask = TaskHandle<VoidResult>;

// The listeners' tasks, and how many of them bound their address: a listener
// that could not bind has its task end with that error at once.
struct WebFront {
    std::vector<ListenerTask> listeners;
    std::size_t bound = 0;
};

// Start-up's web front step: takes a copy of the loaded web configuration
// (GeneralFailure "config not loaded" before load_config(), and no listener
// starts), resolves and logs the web root, then starts the HTTPS listeners
// (only with both cert_file and key_file, and only when the TLS settings
// load; otherwise the ERROR "error loading pem file ...") and the plain
// ones, announcing each before its task binds. The tasks come back in the
// order they were started: HTTPS "[::]", HTTPS "0.0.0.0", HTTP "[::]",
// HTTP "0.0.0.0".
Task<Result<WebFront>> start_web_server(const ConfigFile& config, WebHandlers handlers);

}  // namespace cloudapi::web
