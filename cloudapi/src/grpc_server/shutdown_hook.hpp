// How the API's restart call reaches the service's shutdown, which sits
// above the API: start-up hands it in before the API serves.
#pragma once

#include <functional>

#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

// Stops the service and ends the process with this exit code.
using ShutdownHook = std::function<Task<void>(int exit_code)>;

void set_shutdown_hook(ShutdownHook hook);

// The hook set last, or an empty function.
ShutdownHook shutdown_hook();

}  // namespace cloudapi::grpc_server
