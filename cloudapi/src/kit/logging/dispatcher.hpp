// Routes each event to the three sinks: the terminal, the main log file and
// the backup log file, each behind its own level read at every check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/logging/logging.hpp"
#include "kit/logging/file_sink.hpp"
#include "kit/logging/span.hpp"

namespace cloudapi::kit::logging {

using LevelSource = std::function<Level()>;
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// Only events of the folder-backup module and its sub-modules reach the
// backup log.
inline constexpr std::string_view kBackupTargetPrefix = "cloudapi::backup_manager";
inline constexpr std::string_view kBackupLogPrefix = "backup";

bool is_backup_target(std::string_view target);

struct DispatcherConfig {
    LevelSource terminal_level;
    LevelSource file_level;
    LevelSource backup_level;
    // Receives the terminal's coloured lines.
    std::function<void(std::string_view)> terminal_out;
    // Stamps the lines and decides which day's file they go to.
    TimeSource clock;
    std::chrono::seconds utc_offset{0};
};

class LogDispatcher {
public:
    // Opens the main log ("{date}.log") and the backup log
    // ("backup.{date}.log") in `log_dir`, creating the folder if needed.
    static Result<std::unique_ptr<LogDispatcher>> create(const std::filesystem::path& log_dir,
                                                         DispatcherConfig config);

    bool is_enabled(Level level, std::string_view target) const;
    // `span`: the span the event happened in, if any.
    void dispatch(Level level, std::string_view target, std::string_view message,
                  const Span* span = nullptr);
    void flush();

private:
    LogDispatcher(DispatcherConfig config, std::unique_ptr<FileSink> main_log,
                  std::unique_ptr<FileSink> backup_log);

    bool terminal_takes(Level level) const;
    bool main_log_takes(Level level) const;
    bool backup_log_takes(Level level, std::string_view target) const;

    DispatcherConfig config_;
    std::unique_ptr<FileSink> main_log_;
    std::unique_ptr<FileSink> backup_log_;
};

}  // namespace cloudapi::kit::logging
