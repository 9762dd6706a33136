// The serving process's own update check: every two hours it asks the
// update service for its versions, downloads a newer one as soon as one is
// listed, records its details for the API, and installs it without being
// asked only when a newer version is marked as required ("Status" true).
// Without a configured update service it sends nothing.
#pragma once

#include "updates/update_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::updates {

using kit::Task;

// Runs until the process ends; 0.5 s ticks on the process clock.
Task<void> auto_update_loop(UpdateClient& client);

// The loop of the process's client, unless no update service is configured.
Task<void> run_auto_update();

}  // namespace cloudapi::updates
