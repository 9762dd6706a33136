/*
 * Converts the service's settings record to its protobuf message and merges such a message back
 * into a record. On the way out every field is set, text passes through utf8_lossy because a
 * protobuf string must be valid UTF-8, and enumerations are cast by number. On the way in each
 * field is tested for presence first, so a client may send one setting and leave the others alone.
 * Incoming enumeration numbers are mapped case by case, so an unknown one still lands on a valid
 * enumerator.
 */
#include "grpc_server/settings_message.hpp"

#include <cstdint>

#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

using settings::LogLevel;
using settings::SystemSettings;
using settings::UpdateChannel;
using settings::host_name;

namespace {

// Mends each entry by itself, so order, duplicates and the number of entries stay as they are in
// the record.
tavrin::StringList string_list(const std::vector<std::string>& values) {
    tavrin::StringList list;
    for (const auto& value : values) {
        list.add_values(platform::utf8_lossy(value));
    }
    return list;
}

// Copies the strings out, so the result does not depend on the message's lifetime. An empty list
// gives an empty vector, which is how a client clears a list setting.
std::vector<std::string> string_values(const tavrin::StringList& list) {
    return {list.values().begin(), list.values().end()};
}

// Takes the plain number because a protobuf enumeration can carry values it does not name. A
// negative one also ends at the default: -1 becomes 4294967295 and gives Error.
LogLevel log_level_from_message(std::int32_t value) {
    switch (static_cast<std::uint32_t>(value)) {
        case 0: return LogLevel::Trace;
        case 1: return LogLevel::Debug;
        case 2: return LogLevel::Info;
        case 3: return LogLevel::Warn;
        default: return LogLevel::Error;
    }
}

// Relies on both enumerations numbering their levels alike. Reordering either would change the
// reported level without a compile error, and log_level_from_message would no longer reverse it.
tavrin::LogLevel log_level_message(LogLevel level) {
    return static_cast<tavrin::LogLevel>(static_cast<int>(level));
}

}  // namespace

// Each setter marks its field present even when the value is 0, false or empty, so a client can
// tell a setting that is off from one that was not sent.
tavrin::SystemSettings system_settings_message(const SystemSettings& settings) {
    tavrin::SystemSettings message;
    message.set_dir_cache_time_to_live_secs(settings.dir_cache_ttl_secs);
    message.set_max_pre_process_tasks(settings.max_preprocess_tasks);
    message.set_max_process_tasks(settings.max_process_tasks);
    // A path's string() yields bytes in the native narrow encoding, which need not be UTF-8.
    message.set_temp_file_location(platform::utf8_lossy(settings.temp_file_location.string()));
    message.set_sync_with_cloud(settings.sync_with_cloud);
    message.set_read_downloader_timeout_secs(settings.read_downloader_timeout_secs);
    message.set_upload_delay_secs(settings.upload_delay_secs);
    *message.mutable_process_black_list() = string_list(settings.process_black_list);
    *message.mutable_upload_ignored_extensions() = string_list(settings.upload_ignored_extensions);
    // Cast by number, while apply_system_settings compares with Beta by name. The round trip holds
    // only while both enumerations give Beta the same number.
    message.set_update_channel(
        static_cast<tavrin::UpdateChannel>(static_cast<int>(settings.update_channel)));
    message.set_max_download_speed_k_bytes_per_second(settings.max_download_speed_kbyps);
    message.set_max_upload_speed_k_bytes_per_second(settings.max_upload_speed_kbyps);
    message.set_device_name(platform::utf8_lossy(settings.device_name));
    message.set_dir_cache_persistence(settings.dir_cache_persistence);
    message.set_dir_cache_db_location(
        platform::utf8_lossy(settings.dir_cache_persistence_location.string()));
    message.set_file_log_level(log_level_message(settings.file_log_level));
    message.set_terminal_log_level(log_level_message(settings.terminal_log_level));
    message.set_backup_log_level(log_level_message(settings.backup_log_level));
    return message;
}

// Presence decides, not the value: a message holding only upload_delay_secs = 0 sets that delay to
// 0 and touches nothing else.
void apply_system_settings(const tavrin::SystemSettings& message, SystemSettings& settings) {
    if (message.has_dir_cache_time_to_live_secs()) {
        settings.dir_cache_ttl_secs = message.dir_cache_time_to_live_secs();
    }
    if (message.has_max_pre_process_tasks()) {
        settings.max_preprocess_tasks = message.max_pre_process_tasks();
    }
    if (message.has_max_process_tasks()) {
        settings.max_process_tasks = message.max_process_tasks();
    }
    // A present but empty text makes the path empty; only the device name has a fallback for empty
    // input.
    if (message.has_temp_file_location()) {
        settings.temp_file_location = message.temp_file_location();
    }
    if (message.has_sync_with_cloud()) {
        settings.sync_with_cloud = message.sync_with_cloud();
    }
    if (message.has_read_downloader_timeout_secs()) {
        settings.read_downloader_timeout_secs = message.read_downloader_timeout_secs();
    }
    if (message.has_upload_delay_secs()) {
        settings.upload_delay_secs = message.upload_delay_secs();
    }
    // The list is wrapped in its own message because a bare repeated field has no presence. Absent
    // keeps the old entries, while present with no values removes them all.
    if (message.has_process_black_list()) {
        settings.process_black_list = string_values(message.process_black_list());
    }
    if (message.has_upload_ignored_extensions()) {
        settings.upload_ignored_extensions = string_values(message.upload_ignored_extensions());
    }
    // Comparing with Beta instead of casting keeps a number unknown to this build out of the
    // record.
    if (message.has_update_channel()) {
        settings.update_channel =
            message.update_channel() == tavrin::Beta ? UpdateChannel::Beta : UpdateChannel::Release;
    }
    if (message.has_max_download_speed_k_bytes_per_second()) {
        settings.max_download_speed_kbyps = message.max_download_speed_k_bytes_per_second();
    }
    if (message.has_max_upload_speed_k_bytes_per_second()) {
        settings.max_upload_speed_kbyps = message.max_upload_speed_k_bytes_per_second();
    }
    // The host name is looked up at this moment and stored as ordinary text, so later replies
    // report that stored name rather than an empty one.
    if (message.has_device_name()) {
        settings.device_name = message.device_name().empty() ? host_name() : message.device_name();
    }
    if (message.has_dir_cache_persistence()) {
        settings.dir_cache_persistence = message.dir_cache_persistence();
    }
    // The message and the record name this setting differently; system_settings_message pairs the
    // same two fields.
    if (message.has_dir_cache_db_location()) {
        settings.dir_cache_persistence_location = message.dir_cache_db_location();
    }
    if (message.has_file_log_level()) {
        settings.file_log_level = log_level_from_message(message.file_log_level());
    }
    if (message.has_terminal_log_level()) {
        settings.terminal_log_level = log_level_from_message(message.terminal_log_level());
    }
    if (message.has_backup_log_level()) {
        settings.backup_log_level = log_level_from_message(message.backup_log_level());
    }
}

}  // namespace cloudapi::grpc_server
