#include "kit/logging/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "kit/data_dir.hpp"
#include "kit/redact.hpp"
#include "kit/logging/dispatcher.hpp"
#include "kit/logging/level_sources.hpp"
#include "kit/logging/span.hpp"
#include "kit/logging/line_format.hpp"
#include "kit/logging/terminal_sink.hpp"

namespace cloudapi::kit::logging {

namespace {

// The levels handed in by start-up; read once, by init_logging().
LevelSources& level_sources() {
    static LevelSources sources;
    return sources;
}

LevelSource or_fixed(LevelSource source, Level fixed) {
    if (source) return source;
    return [fixed] { return fixed; };
}

// How long the exit waits for a terminal to take the last lines.
constexpr std::chrono::milliseconds kTerminalExitWait{2000};

// The terminal's writer; null until init_logging() has built it, then kept
// until the process ends, as the dispatcher is.
std::atomic<TerminalSink*> g_terminal{nullptr};

// The installed destination of all events; null until init_logging() has
// finished. Once installed it lives until the process ends, so emitters on
// any thread (including during exit) may use it without a lock.
std::atomic<LogDispatcher*> g_dispatcher{nullptr};

std::mutex& init_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void set_level_sources(LevelSources sources) {
    std::lock_guard lock(init_mutex());
    level_sources() = std::move(sources);
}

bool is_enabled(Level level, std::string_view target) {
    auto* dispatcher = g_dispatcher.load(std::memory_order_acquire);
    return dispatcher != nullptr && dispatcher->is_enabled(level, target);
}

// Lines may quote outside replies and addresses: secrets in them are masked
// before any sink sees them.
void log_record(Level level, std::string_view target, std::string_view message) {
    if (auto* dispatcher = g_dispatcher.load(std::memory_order_acquire))
        dispatcher->dispatch(level, target, redact_text(message));
}

void log_record_in(const Span& span, Level level, std::string_view target, std::string_view message) {
    if (auto* dispatcher = g_dispatcher.load(std::memory_order_acquire))
        dispatcher->dispatch(level, target, redact_text(message), &span);
}

std::string Span::prefix() const {
    return fields.empty() ? name + ":" : name + "{" + fields + "}:";
}

VoidResult init_logging() {
    std::lock_guard lock(init_mutex());
    if (g_dispatcher.load(std::memory_order_acquire) != nullptr)
        return {};

    auto offset = read_local_utc_offset();
    if (!offset)
        return std::unexpected(std::move(offset.error()));

    auto* terminal = g_terminal.load(std::memory_order_acquire);
    if (terminal == nullptr) {
        terminal = new TerminalSink(STDOUT_FILENO);
        g_terminal.store(terminal, std::memory_order_release);
    }
    DispatcherConfig config{
        .terminal_level = or_fixed(level_sources().terminal, Level::Error),
        .file_level = or_fixed(level_sources().file, Level::Error),
        .backup_level = or_fixed(level_sources().backup, Level::Info),
        .terminal_out = [terminal](std::string_view line) { terminal->submit(std::string(line)); },
        .clock = [] { return std::chrono::system_clock::now(); },
        .utc_offset = *offset,
    };
    auto dispatcher = LogDispatcher::create(get_log_dir(), std::move(config));
    if (!dispatcher)
        return std::unexpected(std::move(dispatcher.error()));

    g_dispatcher.store(dispatcher->release(), std::memory_order_release);
    // Lines still queued when the process exits are written out first.
    std::atexit(flush_logging);
    return {};
}

void print_to_terminal(std::string_view text) {
    if (auto* terminal = g_terminal.load(std::memory_order_acquire)) {
        std::string line(text);
        line += '\n';
        terminal->submit(std::move(line));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void flush_logging() {
    if (auto* dispatcher = g_dispatcher.load(std::memory_order_acquire))
        dispatcher->flush();
    if (auto* terminal = g_terminal.load(std::memory_order_acquire))
        terminal->flush_for(kTerminalExitWait);
    std::fflush(stdout);
}

}  // namespace cloudapi::kit::logging
