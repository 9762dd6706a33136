// The one orderly end of the serving process.
#pragma once

#include "util/task.hpp"

namespace cloudapi {

// Stops the background work that exists, writes out the log files and ends
// the process with `exit_code` (0: stop, 127: restart at once). Never returns.
Task<void> shutdown_system(int exit_code);

}  // namespace cloudapi
