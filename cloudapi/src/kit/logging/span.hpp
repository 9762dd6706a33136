// Spans: a named stretch of work (one HTTP request, say). The lines of the
// events logged inside a span begin with its name, its fields in braces
// when it has any, and ":", then one blank:
//   "... DEBUG http-request: cloudapi::web_server: started GET /"
// A sink shows the span only when it takes events of the span's own level.
//
// Use: TV_DEBUG_IN(span, "cloudapi::web_server", "started {}", path);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kit/logging/logging.hpp"

namespace cloudapi::kit::logging {

struct Span {
    Level level = Level::Info;
    std::string name;
    // "key=value" pairs separated by blanks; empty for none.
    std::string fields;

    // "name:" or "name{fields}:".
    std::string prefix() const;
};

// log_record for an event inside `span`.
void log_record_in(const Span& span, Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit_in(const Span& span, Level level, std::string_view target, fmt::format_string<Args...> format,
             Args&&... args) {
    log_record_in(span, level, target, fmt::vformat(format, fmt::make_format_args(args...)));
}

}  // namespace cloudapi::kit::logging

#define TV_LOG_IN_(span_, level_, target_, ...)                                      \
    do {                                                                            \
        if (::cloudapi::kit::logging::is_enabled((level_), (target_)))                  \
            ::cloudapi::kit::logging::emit_in((span_), (level_), (target_), __VA_ARGS__); \
    } while (0)

#define TV_DEBUG_IN(span, target, ...) TV_LOG_IN_(span, ::cloudapi::kit::logging::Level::Debug, target, __VA_ARGS__)
#define TV_ERROR_IN(span, target, ...) TV_LOG_IN_(span, ::cloudapi::kit::logging::Level::Error, target, __VA_ARGS__)
