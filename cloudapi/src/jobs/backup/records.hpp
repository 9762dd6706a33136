// The settings of the folder backups and the last finish times of their
// destinations, with the JSON forms of "backup_config.json" and
// "backup_status.json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::jobs::backup {

using kit::FileTime;
using kit::Result;

enum class FileReplaceRule : std::uint8_t { Skip, Overwrite, KeepVersion };
enum class FileDeleteRule : std::uint8_t { Delete, CycleBin, Keep, KeepVersion };
enum class FileCompletionRule : std::uint8_t { None, DeleteSource, DeleteSourceAndRemoveEmptyFolder };

// What a file-name rule matches; only the member of its kind is used.
struct FileBackupRuleKind {
    enum Kind : std::uint8_t { Extensions, FileName, FileNameRegex, MinSize };
    Kind kind = Extensions;
    std::vector<std::string> names;  // Extensions, FileName
    std::string regex;               // FileNameRegex
    std::uint64_t min_size = 0;      // MinSize

    bool operator==(const FileBackupRuleKind&) const = default;
};

struct FileBackupRule {
    FileBackupRuleKind rule;
    bool is_blacklist = false;
    bool is_enabled = true;
    bool apply_to_folder = false;

    bool operator==(const FileBackupRule&) const = default;
};

// A local time of day at which the destinations are walked; 0 = Sunday.
struct TimeSchedule {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    // Absent: every day.
    std::optional<std::vector<std::uint32_t>> days_of_week;
    bool is_enabled = true;

    bool operator==(const TimeSchedule&) const = default;
};

struct Destination {
    std::string path;
    bool is_enabled = true;
    // Absent: never finished a full walk.
    std::optional<FileTime> last_finish_time;

    bool operator==(const Destination&) const = default;
};

struct Backup {
    std::string source;
    std::vector<Destination> destinations;
    FileReplaceRule file_replace_rule = FileReplaceRule::Skip;
    FileDeleteRule file_delete_rule = FileDeleteRule::Keep;
    std::vector<FileBackupRule> filename_rules;
    bool is_enabled = true;
    bool file_system_watch_enabled = false;
    bool force_walk_through_on_start = false;
    // Seconds; 0 turns interval walks off.
    std::uint64_t walk_through_interval = 0;
    std::vector<TimeSchedule> time_schedules;
    bool time_schedules_enabled = false;
    FileCompletionRule file_completion_rule = FileCompletionRule::None;

    bool operator==(const Backup&) const = default;
};

struct DestinationRunningStatus {
    std::string path;
    std::optional<FileTime> last_finish_time;

    bool operator==(const DestinationRunningStatus&) const = default;
};

// What a destination file was copied from: the source file's size and
// write time as read before its copy started. An edit made during the copy
// leaves the source differing from this, so the next look copies it again.
struct CopiedFrom {
    std::uint64_t size = 0;
    FileTime write_time = 0;

    bool operator==(const CopiedFrom&) const = default;
};

// A delete or a rename that a destination could not take when the source
// changed; repeated until it is done. Paths are those at the destination.
struct PendingChange {
    enum class Kind : std::uint8_t { Delete, Rename };
    Kind kind = Kind::Delete;
    std::string path;
    // Rename: the new path.
    std::string to;

    bool operator==(const PendingChange&) const = default;
};

struct BackupRunningStatus {
    std::string source;
    std::vector<DestinationRunningStatus> destinations;
    // Destination file path -> what this backup copied there. Written only
    // when not empty; an older file has none.
    std::map<std::string, CopiedFrom> copied;
    // In the order the changes were made; written only when not empty.
    std::vector<PendingChange> pending;
    // Destination file path -> why its copy gave up, shown until a copy
    // there succeeds, also after a restart. Written only when not empty.
    std::map<std::string, std::string> failed_copies;

    bool operator==(const BackupRunningStatus&) const = default;
};

std::string_view replace_rule_name(FileReplaceRule rule);
std::string_view delete_rule_name(FileDeleteRule rule);
std::string_view completion_rule_name(FileCompletionRule rule);

// The settings file's text. InvalidJsonString with an empty text when a
// time lies before 1970 or a text is not UTF-8.
Result<std::string> format_backup_config(const std::vector<Backup>& backups);
// Invalid UTF-8 is replaced before decoding; unknown keys are skipped. The
// error names what failed (InvalidJsonString).
Result<std::vector<Backup>> parse_backup_config(std::string_view bytes);

// InvalidJsonString carrying the whole input on any decoding error.
Result<std::vector<BackupRunningStatus>> parse_running_status(std::string_view bytes);
// InvalidJsonString with an empty text on an encoding error.
Result<std::string> format_running_status(const std::vector<BackupRunningStatus>& statuses);
std::vector<BackupRunningStatus> running_status_from_config(const std::vector<Backup>& backups);

}  // namespace cloudapi::jobs::backup
