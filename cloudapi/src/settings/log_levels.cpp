/*
 * Bridges the service's own log level type to the logging library's: each sink gets a small
 * function that fetches and converts its level afresh on each call.
 */
#include "settings/log_levels.hpp"

#include "settings/system_settings.hpp"

namespace cloudapi::settings {

namespace {

kit::logging::Level to_level(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return kit::logging::Level::Trace;
    case LogLevel::Debug: return kit::logging::Level::Debug;
    case LogLevel::Info: return kit::logging::Level::Info;
    case LogLevel::Warn: return kit::logging::Level::Warn;
    case LogLevel::Error: return kit::logging::Level::Error;
    }
    // Reached only when the value is none of the five enumerators; such a level maps to Error.
    return kit::logging::Level::Error;
}

}  // namespace

kit::logging::LevelSources settings_log_levels() {
    return {
        .terminal = [] { return to_level(get_terminal_log_level()); },
        .file = [] { return to_level(get_file_log_level()); },
        .backup = [] { return to_level(get_backup_log_level()); },
    };
}

}  // namespace cloudapi::settings
