// Run-time settings of the serving process and their file "systemsettings.json"
// in the data folder. One process-wide record lives behind a reader-writer lock
// from first use until exit; start-up installs what the file says and the API
// changes fields through update_system_settings() followed by save_system_settings().
#pragma once

#include "kit/core_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::settings {

using kit::Result;
using kit::VoidResult;

// Ordered: a sink lets an event through when its level is at or above the sink's.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

enum class UpdateChannel : std::uint8_t { Release = 0, Beta = 1, Alpha = 2 };

// "Trace" … "Error"; "Release", "Beta", "Alpha" (the names used in the file).
const char* log_level_name(LogLevel level);
const char* update_channel_name(UpdateChannel channel);
// Exact, case-sensitive names.
std::optional<LogLevel> log_level_from_name(std::string_view name);
std::optional<UpdateChannel> update_channel_from_name(std::string_view name);

// Field order is the key order of the file.
struct SystemSettings {
    std::uint64_t dir_cache_ttl_secs = 40;
    std::uint64_t max_preprocess_tasks = 2;
    std::uint64_t max_process_tasks = 2;
    std::uint64_t read_downloader_timeout_secs = 30;
    std::optional<bool> save_hash_file;
    std::filesystem::path temp_file_location;
    bool sync_with_cloud = false;
    bool overwrite_old_cloud_data = false;
    std::uint64_t upload_delay_secs = 10;
    std::vector<std::string> process_black_list;
    double max_download_speed_kbyps = 0.0;
    double max_upload_speed_kbyps = 0.0;
    std::string default_115_client_platform_string = "linux";
    std::vector<std::string> upload_ignored_extensions;
    UpdateChannel update_channel = UpdateChannel::Release;
    LogLevel file_log_level = LogLevel::Error;
    LogLevel backup_log_level = LogLevel::Info;
    LogLevel terminal_log_level = LogLevel::Error;
    std::optional<std::string> run_after_start;
    std::string device_name;
    bool dir_cache_persistence = false;
    std::filesystem::path dir_cache_persistence_location;

    bool operator==(const SystemSettings&) const = default;
};

// The record a new file is written with: the values above, the "temp" folder
// and the data folder itself as the two locations, host_name() as device name.
SystemSettings initial_system_settings();

// Reads the whole text of "systemsettings.json". Unknown keys are skipped;
// duplicate keys, trailing text, wrong kinds and a missing dir_cache_ttl_secs,
// max_preprocess_tasks or max_process_tasks reject it. Every failure is
// InvalidJsonString carrying the whole text.
Result<SystemSettings> parse_system_settings(std::string_view text);

// Appends the file form of a record to `out` (two-space pretty JSON, keys in
// field order, absent optionals left out, no line break after the closing
// brace). Fails with JsonError when a path or text is not valid UTF-8.
VoidResult write_system_settings_json(const SystemSettings& settings, std::string& out);

// The path of "systemsettings.json" in the data folder.
std::filesystem::path system_settings_path();

// A copy of the whole record under the read lock.
SystemSettings get_system_settings();

// Changes the record under the write lock. `change` must not block, log or
// touch the settings itself. Call save_system_settings() afterwards.
void update_system_settings(const std::function<void(SystemSettings&)>& change);

bool get_sync_with_cloud();

// The three log levels; lock-free, safe to call from any log sink at any time
// (they never build the record).
LogLevel get_terminal_log_level();
LogLevel get_file_log_level();
LogLevel get_backup_log_level();

// Start-up step: writes the file with the initial values when it is missing,
// then reads it and installs it. Io for a failed existence test, read or write
// and for text that is not UTF-8; JsonError when the record cannot be written;
// InvalidJsonString for a damaged file (the record and the file stay unchanged).
// Blocking file I/O: coroutines run it on the blocking pool.
VoidResult load_system_settings();

// Writes the current record into "systemsettings.json", replacing the file in
// one atomic step. Saves run one at a time and each writes the record as it is
// when that save starts, so the file always ends up matching the latest change.
// Blocking file I/O: coroutines run it on the blocking pool.
VoidResult save_system_settings();

// The device's host name, computed once: the HOSTNAME environment variable when
// set and valid UTF-8, else the system's host name, else "Unknown".
const std::string& host_name();

}  // namespace cloudapi::settings
