// Process-wide logging: three sinks (terminal, main log file, backup log
// file), each with its own level read live from the system settings.
//
// Use the macros: TV_INFO("cloudapi::dir_cache", "loaded {} entries", n);
// The target is the module path of the emitting code. The level check comes
// before any formatting, so a disabled call costs only the check. Events
// emitted before init_logging() reach no sink.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kit/core_error.hpp"

namespace cloudapi::kit::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// True when at least one sink would take an event of this level and target.
bool is_enabled(Level level, std::string_view target);

// Hands one already formatted message to every sink that takes it. This is
// also the entry for components that report through a simpler facade
// (level, target, message).
void log_record(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    log_record(level, target, fmt::vformat(format, fmt::make_format_args(args...)));
}

// Sets up the three sinks under "<data folder>/log" and makes them the
// destination of all events. A second call does nothing. Fails when the log
// folder cannot be created or a log file cannot be opened; the caller reports
// the failure and does not go on without logging.
VoidResult init_logging();

// Writes `text` and a line end to standard output after the terminal's lines
// queued before it, without waiting for a terminal that does not read (on
// standard output directly before init_logging()).
void print_to_terminal(std::string_view text);

// Writes out every line queued so far for the log files and flushes them;
// called when the process shuts down.
void flush_logging();

}  // namespace cloudapi::kit::logging

#define TV_LOG_AT_(level_, target_, ...)                                       \
    do {                                                                       \
        if (::cloudapi::kit::logging::is_enabled((level_), (target_)))         \
            ::cloudapi::kit::logging::emit((level_), (target_), __VA_ARGS__);  \
    } while (0)

#define TV_TRACE(target, ...) TV_LOG_AT_(::cloudapi::kit::logging::Level::Trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG_AT_(::cloudapi::kit::logging::Level::Debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG_AT_(::cloudapi::kit::logging::Level::Info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG_AT_(::cloudapi::kit::logging::Level::Warn, target, __VA_ARGS__)
#define TV_ERROR(target, ...) TV_LOG_AT_(::cloudapi::kit::logging::Level::Error, target, __VA_ARGS__)
