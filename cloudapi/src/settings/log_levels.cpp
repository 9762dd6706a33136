#include "settings/log_levels.hpp"

#include "settings/system_settings.hpp"

namespace cloudapi {

namespace {

logging::Level to_level(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return logging::Level::Trace;
    case LogLevel::Debug: return logging::Level::Debug;
    case LogLevel::Info: return logging::Level::Info;
    case LogLevel::Warn: return logging::Level::Warn;
    case LogLevel::Error: return logging::Level::Error;
    }
    return logging::Level::Error;
}

}  // namespace

logging::LevelSources settings_log_levels() {
    return {
        .terminal = [] { return to_level(get_terminal_log_level()); },
        .file = [] { return to_level(get_file_log_level()); },
        .backup = [] { return to_level(get_backup_log_level()); },
    };
}

}  // namespace cloudapi
