// A watched source folder that vanishes (it, or a folder above it, was
// renamed or deleted: the disk watch follows the moved folder and reports
// paths that are no longer the source's) turns the backup's status to
// Error and loses its watch; once a folder is at its disk path again, it is
// watched again and the source walked to every enabled destination.
#pragma once

#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;

// One look at every watched source (the housekeeper's, once a second).
Task<void> check_watched_sources();

}  // namespace cloudapi::jobs::backup
