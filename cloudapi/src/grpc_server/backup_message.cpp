/*
 * Converts backup settings between the API messages and the job records, and builds the status
 * report of one backup. backup_from_message assembles a record through destination_from_message
 * and rule_from_message; backup_to_message goes the other way, and backup_info_to_message calls it
 * first, then adds walk state, watcher state and errors. Nothing is kept between calls. Incoming
 * enum numbers pass through switches with a fallback, while the outgoing file rules and watcher
 * state are plain casts, so the record enumerators must keep the API's numbers.
 */
#include "grpc_server/backup_message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "grpc_server/timestamp.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server {

using kit::utf8_lossy;

namespace {

// Split at every comma; the parts are kept as they are, empty ones too.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a,,b" gives "a", "" and "b". The last part is pushed before the return, so even an empty
    // text yields one empty part and never an empty list.
    for (;;) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// rule_case() picks the one member of the record that is filled; the others stay empty or 0. With
// no kind set the result is an extension rule without names, which differs from an extensions text
// set to "": that gives a list with one empty name.
jobs::backup::FileBackupRule rule_from_message(const tavrin::FileBackupRule& message) {
    using Kind = jobs::backup::FileBackupRuleKind;
    jobs::backup::FileBackupRule rule;
    switch (message.rule_case()) {
        case tavrin::FileBackupRule::kExtensions: rule.rule = {Kind::Extensions, split_commas(message.extensions()), {}, 0}; break;
        case tavrin::FileBackupRule::kFileNames: rule.rule = {Kind::FileName, split_commas(message.file_names()), {}, 0}; break;
        case tavrin::FileBackupRule::kFileNameRegex: rule.rule = {Kind::FileNameRegex, {}, message.file_name_regex(), 0}; break;
        case tavrin::FileBackupRule::kMinSize: rule.rule = {Kind::MinSize, {}, {}, message.min_size()}; break;
        default: rule.rule = {Kind::Extensions, {}, {}, 0}; break;
    }
    rule.is_enabled = message.is_enabled();
    rule.is_blacklist = message.is_black_list();
    rule.apply_to_folder = message.apply_to_folder();
    return rule;
}

// Setting one member of a oneof clears the others, so the message ends up with the single kind the
// record names. Names are joined with the comma that split_commas splits at: "txt" and "log"
// become "txt,log".
void rule_to_message(const jobs::backup::FileBackupRule& rule, tavrin::FileBackupRule& message) {
    using Kind = jobs::backup::FileBackupRuleKind;
    switch (rule.rule.kind) {
        case Kind::Extensions: message.set_extensions(fmt::format("{}", fmt::join(rule.rule.names, ","))); break;
        case Kind::FileName: message.set_file_names(fmt::format("{}", fmt::join(rule.rule.names, ","))); break;
        case Kind::FileNameRegex: message.set_file_name_regex(rule.rule.regex); break;
        case Kind::MinSize: message.set_min_size(rule.rule.min_size); break;
    }
    message.set_is_enabled(rule.is_enabled);
    message.set_is_black_list(rule.is_blacklist);
    message.set_apply_to_folder(rule.apply_to_folder);
}

// The numbers are spelled out instead of cast, so reordering the enum leaves what clients receive
// unchanged. They are not consecutive: no kind gives 3. A value outside the enumerators reads as
// 0, like Idle.
int walk_code(jobs::backup::BackupStatusKind kind) {
    switch (kind) {
        case jobs::backup::BackupStatusKind::Idle: return 0;
        case jobs::backup::BackupStatusKind::Running: return 1;
        case jobs::backup::BackupStatusKind::Error: return 2;
        case jobs::backup::BackupStatusKind::Scanned: return 4;
        case jobs::backup::BackupStatusKind::Finished: return 5;
    }
    return 0;
}

}  // namespace

jobs::backup::Destination destination_from_message(const tavrin::BackupDestination& message) {
    jobs::backup::Destination out{message.destination_path(), message.is_enabled(), std::nullopt};
    // An unset message field reads as a default timestamp, so without the presence check a
    // destination that never finished would get a finish time made from zero.
    if (message.has_last_finish_time()) out.last_finish_time = filetime_from_timestamp(message.last_finish_time());
    return out;
}

jobs::backup::Backup backup_from_message(const tavrin::Backup& message) {
    jobs::backup::Backup out;
    out.source = message.source_path();
    for (const auto& destination : message.destinations()) out.destinations.push_back(destination_from_message(destination));
    for (const auto& rule : message.file_backup_rules()) out.filename_rules.push_back(rule_from_message(rule));
    // Numbers without a case, 0 included, take the default: 7 gives Skip here, Delete for the
    // delete rule and None for the completion rule. proto3 enums keep numbers they do not know, so
    // such values can arrive.
    switch (message.file_replace_rule()) {
        case 1: out.file_replace_rule = jobs::backup::FileReplaceRule::Overwrite; break;
        case 2: out.file_replace_rule = jobs::backup::FileReplaceRule::KeepVersion; break;
        default: out.file_replace_rule = jobs::backup::FileReplaceRule::Skip; break;
    }
    switch (message.file_delete_rule()) {
        case 1: out.file_delete_rule = jobs::backup::FileDeleteRule::CycleBin; break;
        case 2: out.file_delete_rule = jobs::backup::FileDeleteRule::Keep; break;
        case 3: out.file_delete_rule = jobs::backup::FileDeleteRule::KeepVersion; break;
        default: out.file_delete_rule = jobs::backup::FileDeleteRule::Delete; break;
    }
    switch (message.file_completion_rule()) {
        case 1: out.file_completion_rule = jobs::backup::FileCompletionRule::DeleteSource; break;
        case 2: out.file_completion_rule = jobs::backup::FileCompletionRule::DeleteSourceAndRemoveEmptyFolder; break;
        default: out.file_completion_rule = jobs::backup::FileCompletionRule::None; break;
    }
    out.is_enabled = message.is_enabled();
    out.file_system_watch_enabled = message.file_system_watch_enabled();
    out.force_walk_through_on_start = message.force_walking_through_on_start();
    out.walk_through_interval = message.walking_through_interval_secs();
    for (const auto& schedule : message.time_schedules()) {
        jobs::backup::TimeSchedule copy{schedule.hour(), schedule.minute(), schedule.second(), std::nullopt,
                                  schedule.is_enabled()};
        // Absent days stay nullopt, while a present message with no days gives an empty
        // collection; the record keeps the two apart.
        if (schedule.has_days_of_week()) {
            copy.days_of_week.emplace(schedule.days_of_week().days_of_week().begin(),
                                      schedule.days_of_week().days_of_week().end());
        }
        out.time_schedules.push_back(std::move(copy));
    }
    out.time_schedules_enabled = message.is_time_schedules_enabled();
    return out;
}

// Repeated fields are appended to, not replaced, so the message has to arrive empty or older
// destinations, rules and schedules would stay in front. Paths are mended because a proto3 string
// field must hold valid UTF-8.
void backup_to_message(const jobs::backup::Backup& backup, tavrin::Backup& message) {
    message.set_source_path(utf8_lossy(backup.source));
    for (const auto& destination : backup.destinations) {
        auto* item = message.add_destinations();
        item->set_destination_path(utf8_lossy(destination.path));
        item->set_is_enabled(destination.is_enabled);
        if (destination.last_finish_time) {
            *item->mutable_last_finish_time() = timestamp_from_filetime(*destination.last_finish_time);
        }
    }
    for (const auto& rule : backup.filename_rules) rule_to_message(rule, *message.add_file_backup_rules());
    // The cast sends the record's number as it is, so for a setting to survive a round trip the
    // enumerators must match the cases in backup_from_message: Overwrite 1, KeepVersion 2. The
    // delete and completion rules depend on the same match.
    message.set_file_replace_rule(static_cast<tavrin::Backup::FileReplaceRule>(backup.file_replace_rule));
    message.set_file_delete_rule(static_cast<tavrin::FileDeleteRule>(backup.file_delete_rule));
    message.set_is_enabled(backup.is_enabled);
    message.set_file_system_watch_enabled(backup.file_system_watch_enabled);
    message.set_walking_through_interval_secs(backup.walk_through_interval);
    message.set_force_walking_through_on_start(backup.force_walk_through_on_start);
    for (const auto& schedule : backup.time_schedules) {
        auto* item = message.add_time_schedules();
        item->set_is_enabled(schedule.is_enabled);
        item->set_hour(schedule.hour);
        item->set_minute(schedule.minute);
        item->set_second(schedule.second);
        // mutable_days_of_week() creates the submessage even when no day follows, which keeps an
        // empty list distinct from no list when it is read back.
        if (schedule.days_of_week) {
            auto* days = item->mutable_days_of_week();
            for (auto day : *schedule.days_of_week) days->add_days_of_week(day);
        }
    }
    message.set_is_time_schedules_enabled(backup.time_schedules_enabled);
    message.set_file_completion_rule(static_cast<tavrin::Backup::FileCompletionRule>(backup.file_completion_rule));
}

void backup_info_to_message(const jobs::backup::BackupInfo& info, tavrin::BackupStatus& message) {
    backup_to_message(info.backup, *message.mutable_backup());
    message.set_walk_state(walk_code(info.status.kind));
    switch (info.status.kind) {
        case jobs::backup::BackupStatusKind::Running:
        case jobs::backup::BackupStatusKind::Error: message.set_walk_message(info.status.text); break;
        case jobs::backup::BackupStatusKind::Scanned: message.set_walk_message("Backup scanned"); break;
        case jobs::backup::BackupStatusKind::Finished: message.set_walk_message("Backup finished"); break;
        case jobs::backup::BackupStatusKind::Idle: break;
    }
    message.set_watch_state(static_cast<int>(info.watcher));
    // Watcher states other than these two are told by their number alone; no text is set for them.
    if (info.watcher == jobs::backup::WatcherState::Disabled) {
        message.set_watch_message("Backup watcher is disabled");
    } else if (info.watcher == jobs::backup::WatcherState::Failed) {
        message.set_watch_message(info.watcher_text);
    }
    for (const auto& error : info.errors) {
        auto* item = message.add_messages();
        *item->mutable_time() = timestamp_from_filetime(error.time);
        item->set_message(error.text);
    }
}

}  // namespace cloudapi::grpc_server
