// Where the three sinks read their levels. Logging knows nothing of the
// settings: start-up hands in the settings' levels before init_logging(),
// as functions read at every check, so that a level changed while the
// service runs applies to the next event.
#pragma once

#include <functional>

#include "kit/logging/logging.hpp"

namespace cloudapi::kit::logging {

struct LevelSources {
    std::function<Level()> terminal;
    std::function<Level()> file;
    std::function<Level()> backup;
};

// Takes effect at the init_logging() that sets up the sinks; a source left
// empty keeps that sink's default (Error for the terminal and the main log
// file, Info for the backup log file).
void set_level_sources(LevelSources sources);

}  // namespace cloudapi::kit::logging
