// Ties the serving process's life to its supervisor's: a serving process
// left behind by a killed supervisor would hold the port for ever, and every
// new start would then fail to bind.
#pragma once

#include <optional>

#include <sys/types.h>

namespace cloudapi::platform {

// Asks the kernel for SIGTERM (the stop that runs the shutdown) when the
// parent ends, then checks once that `supervisor` has not already ended
// before the request was in place. False when it has: the caller must not
// serve. Without a supervisor id (started by hand) only the request is made.
bool end_with_parent(std::optional<pid_t> supervisor);

}  // namespace cloudapi::platform
