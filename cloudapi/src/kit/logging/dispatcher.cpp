/*
 * Decides for each event which of three outputs take it, formats the line and hands it on.
 * create() opens both file sinks before the object exists, so a dispatcher has both. is_enabled()
 * and dispatch() share the same three level tests, so they disagree only if a level changes in
 * between. The file sinks queue their lines; the terminal gets its line through a callback.
 */
#include "kit/logging/dispatcher.hpp"

#include "kit/logging/line_format.hpp"

namespace cloudapi::kit::logging {

bool is_backup_target(std::string_view target) {
    return target.starts_with(kBackupTargetPrefix);
}

Result<std::unique_ptr<LogDispatcher>> LogDispatcher::create(const std::filesystem::path& log_dir,
                                                             DispatcherConfig config) {
    // One reading serves both sinks, so their first files belong to the same UTC day.
    auto now = config.clock();
    auto main_log = FileSink::open(log_dir, "", now);
    if (!main_log)
        return std::unexpected(std::move(main_log.error()));
    auto backup_log = FileSink::open(log_dir, std::string(kBackupLogPrefix), now);
    if (!backup_log)
        return std::unexpected(std::move(backup_log.error()));
    return std::unique_ptr<LogDispatcher>(
        new LogDispatcher(std::move(config), std::move(*main_log), std::move(*backup_log)));
}

LogDispatcher::LogDispatcher(DispatcherConfig config, std::unique_ptr<FileSink> main_log,
                             std::unique_ptr<FileSink> backup_log)
    : config_(std::move(config)),
      main_log_(std::move(main_log)),
      backup_log_(std::move(backup_log)) {}

bool LogDispatcher::terminal_takes(Level level) const {
    // Levels are declared from Trace up to Error, so a limit of Warn lets Warn and Error through.
    return level >= config_.terminal_level();
}

bool LogDispatcher::main_log_takes(Level level) const {
    return level >= config_.file_level();
}

bool LogDispatcher::backup_log_takes(Level level, std::string_view target) const {
    return is_backup_target(target) && level >= config_.backup_level();
}

bool LogDispatcher::is_enabled(Level level, std::string_view target) const {
    return terminal_takes(level) || main_log_takes(level) || backup_log_takes(level, target);
}

void LogDispatcher::dispatch(Level level, std::string_view target, std::string_view message,
                             const Span* span) {
    const bool to_terminal = terminal_takes(level);
    const bool to_main = main_log_takes(level);
    const bool to_backup = backup_log_takes(level, target);
    if (!to_terminal && !to_main && !to_backup)
        return;
    // Read once so that an event has the same stamp in all outputs. The text shows local time but
    // the file goes by UTC day: at an offset of +2 h, 22:30 UTC on the 7th reads 00:30 on the 8th
    // and still belongs to the 7th's file.
    const auto now = config_.clock();
    const std::string span_prefix = span ? span->prefix() : std::string();
    // A sink that leaves out events of the span's level leaves out the span.
    auto spans_for = [&](bool shown) { return shown ? std::string_view(span_prefix) : std::string_view(); };
    if (to_terminal) {
        // With the limit at Info, an Info event inside a Debug span is printed without the span's
        // prefix.
        const bool shown = span && terminal_takes(span->level);
        config_.terminal_out(
            format_colored_line(now, config_.utc_offset, level, target, message, spans_for(shown)));
    }
    if (to_main) {
        const bool shown = span && main_log_takes(span->level);
        main_log_->submit(now, format_line(now, config_.utc_offset, level, target, message, spans_for(shown)));
    }
    if (to_backup) {
        const bool shown = span && backup_log_takes(span->level, target);
        backup_log_->submit(now, format_line(now, config_.utc_offset, level, target, message, spans_for(shown)));
    }
}

void LogDispatcher::flush() {
    main_log_->flush();
    backup_log_->flush();
}

}  // namespace cloudapi::kit::logging
