// The body of the serving process: start-up in its fixed order, the
// initialisation retried until it succeeds, then serving until a stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "grpc_server/service.hpp"
#include "kit/task.hpp"
#include "web/web_server.hpp"

namespace cloudapi::service {

using kit::Task;
using kit::VoidResult;
using web::WebHandlers;

// Brings the serving process up and serves until a stop is requested.
// Returns an error only when no configuration can be established or the log
// sinks cannot be set up.
Task<VoidResult> start_system(std::optional<std::string> working_dir, bool init_logging);

// The handlers of the web front's routes as start-up wires them: the API
// over `api_service`, the WebDAV share and the file streams.
WebHandlers web_handlers(std::shared_ptr<const grpc_server::Service> api_service);

// One attempt of the initialisation; start_system repeats it every 2 s until
// it succeeds or a stop is requested.
Task<VoidResult> initialize_system();

// Starts the `run_after_start` command of the settings when
// ENABLE_RUN_AFTER_START allows it. The child is left running.
void run_command_after_start();

}  // namespace cloudapi::service
