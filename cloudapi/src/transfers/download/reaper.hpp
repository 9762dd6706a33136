// The housekeeping of the Downloader registry: every 0.5 s it stops and
// forgets the Downloaders nobody has open any more (2 s after their last
// read), and those open but idle longer than the setting
// read_downloader_timeout_secs with no read waiting (0: never). Once the
// last download has gone (a pass later, its threads ended) it gives the
// memory the downloads kept for reuse back to the system.
#pragma once

#include <chrono>
#include <cstddef>

#include "kit/task.hpp"

namespace cloudapi::transfers::download {

using kit::Task;

// One pass over the registry; the number of Downloaders removed.
std::size_t reap_downloaders_once();

// Frees the buffers and slabs kept for the next download's pieces and
// trims the heap.
void release_idle_download_memory();

// The reaper's loop; ends when the registry's stop flag is set.
Task<void> reap_downloaders();

// Start-up: spawns the reaper on the main runtime and starts the HTTP
// client's engine (see start_http_client), so that the first read finds
// both ready; returns at once.
void start_downloader_tasks();

// Shutdown, before the drives (with their runtimes) and the accounts go:
// sets the registry's stop flag (the reaper ends at its next pass, no
// download thread starts any more and reads through a Downloader fail with
// Interrupted), stops every registered Downloader (its waiting reads fail at
// once, its transfers in flight are cut) and waits, at most `limit`, until
// no download thread runs.
Task<void> stop_downloader_tasks(std::chrono::milliseconds limit);

}  // namespace cloudapi::transfers::download
