// The housekeeping of the Downloader registry: every 0.5 s it stops and
// forgets the Downloaders nobody has open any more (2 s after their last
// read), and those open but idle longer than the setting
// read_downloader_timeout_secs with no read waiting (0: never).
#pragma once

#include "util/task.hpp"

namespace cloudapi {

// One pass over the registry; the number of Downloaders removed.
std::size_t reap_downloaders_once();

// The reaper's loop; ends when the registry's stop flag is set.
Task<void> reap_downloaders();

// Start-up: spawns the reaper on the main runtime and starts the HTTP
// client's engine (see start_http_client), so that the first read finds
// both ready; returns at once.
void start_downloader_tasks();

// Shutdown: sets the registry's stop flag; the reaper ends at its next pass.
void stop_downloader_tasks();

}  // namespace cloudapi
