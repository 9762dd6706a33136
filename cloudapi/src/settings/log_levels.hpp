// The system settings' three log levels as the logging sinks read them:
// live, so that a level changed over the API applies to the next line.
#pragma once

#include "kit/logging/level_sources.hpp"

namespace cloudapi::settings {

kit::logging::LevelSources settings_log_levels();

}  // namespace cloudapi::settings
