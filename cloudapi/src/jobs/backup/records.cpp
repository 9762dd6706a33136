/*
 * Turns backup configurations and running statuses into JSON text and back. Writing builds an
 * ordered tree record by record and prints it; reading parses the text, insists on an array at the
 * top and fills each record field by field. The first error ends the whole read or write, so a
 * caller gets either the full list or none of it. Enums travel as names from tables shared by both
 * directions, and sections that may be absent when read fall back to defaults. The code keeps no
 * state between calls.
 */
#include "jobs/backup/records.hpp"

#include <array>
#include <utility>

#include "kit/strict_json.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::jobs::backup {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::dump_pretty_json;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using kit::make_error;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_or;
using kit::read_required;
using kit::read_value;
using kit::record_field;
using kit::utf8_lossy;

namespace {

constexpr ErrorKind kKind = ErrorKind::InvalidJsonString;
// In this table and the ones below, a name's position is the numeric value of its enumerator, used
// as an index when writing and cast back when reading. Their order must therefore match the enums:
// swapping two names would silently change the meaning of stored files.
constexpr std::array<std::string_view, 3> kReplaceNames{"Skip", "Overwrite", "KeepVersion"};
constexpr std::array<std::string_view, 4> kDeleteNames{"Delete", "CycleBin", "Keep", "KeepVersion"};
constexpr std::array<std::string_view, 3> kCompletionNames{"None", "DeleteSource",
                                                           "DeleteSourceAndRemoveEmptyFolder"};
constexpr std::array<std::string_view, 2> kPendingNames{"Delete", "Rename"};
// These names are also the single key of a stored rule, as in {"MinSize": 1024}.
constexpr std::array<std::string_view, 4> kRuleKindNames{"Extensions", "FileName", "FileNameRegex",
                                                         "MinSize"};

CoreError bad(std::string text) { return make_error(kKind, std::move(text)); }

// ---- encoding ---------------------------------------------------------------

Result<OrderedJson> encode_time(const std::optional<FileTime>& time) {
    if (!time) return OrderedJson(nullptr);
    // The time is stored as unsigned seconds since the Unix epoch, so an earlier one would wrap
    // round in the subtraction below. It fails instead, and with it the whole text being written.
    if (*time < kUnixEpochFileTime) return fail(bad(""));
    const FileTime since = *time - kUnixEpochFileTime;
    OrderedJson out = OrderedJson::object();
    // A tick is 100 nanoseconds. A time 25,000,000 ticks after the epoch is stored as 2 seconds
    // and 500,000,000 nanoseconds.
    out["secs_since_epoch"] = since / kFileTimeTicksPerSecond;
    out["nanos_since_epoch"] = (since % kFileTimeTicksPerSecond) * 100;
    return out;
}

// Writes an object with one key, the kind's name, whose value is the one field this kind uses. The
// other fields of the rule are not stored.
OrderedJson encode_rule_kind(const FileBackupRuleKind& rule) {
    OrderedJson value;
    switch (rule.kind) {
        case FileBackupRuleKind::Extensions:
        case FileBackupRuleKind::FileName: value = rule.names; break;
        case FileBackupRuleKind::FileNameRegex: value = rule.regex; break;
        case FileBackupRuleKind::MinSize: value = rule.min_size; break;
    }
    OrderedJson out = OrderedJson::object();
    out[std::string(kRuleKindNames[rule.kind])] = std::move(value);
    return out;
}

Result<OrderedJson> encode_destination(const Destination& destination) {
    OrderedJson out = OrderedJson::object();
    out["path"] = destination.path;
    out["is_enabled"] = destination.is_enabled;
    auto time = encode_time(destination.last_finish_time);
    if (!time) return fail(std::move(time.error()));
    out["last_finish_time"] = std::move(*time);
    return out;
}

// The keys appear in the file in the order they are set here. Only the destinations can fail,
// through a finish time that cannot be encoded, and one such time fails the whole backup.
Result<OrderedJson> encode_backup(const Backup& backup) {
    OrderedJson out = OrderedJson::object();
    out["source"] = backup.source;
    OrderedJson destinations = OrderedJson::array();
    for (const auto& destination : backup.destinations) {
        auto encoded = encode_destination(destination);
        if (!encoded) return fail(std::move(encoded.error()));
        destinations.push_back(std::move(*encoded));
    }
    out["destinations"] = std::move(destinations);
    out["file_replace_rule"] = replace_rule_name(backup.file_replace_rule);
    out["file_delete_rule"] = delete_rule_name(backup.file_delete_rule);
    OrderedJson rules = OrderedJson::array();
    for (const auto& rule : backup.filename_rules) {
        OrderedJson item = OrderedJson::object();
        item["rule"] = encode_rule_kind(rule.rule);
        item["is_blacklist"] = rule.is_blacklist;
        item["is_enabled"] = rule.is_enabled;
        item["apply_to_folder"] = rule.apply_to_folder;
        rules.push_back(std::move(item));
    }
    out["filename_rules"] = std::move(rules);
    out["is_enabled"] = backup.is_enabled;
    out["file_system_watch_enabled"] = backup.file_system_watch_enabled;
    out["force_walk_through_on_start"] = backup.force_walk_through_on_start;
    out["walk_through_interval"] = backup.walk_through_interval;
    OrderedJson schedules = OrderedJson::array();
    for (const auto& schedule : backup.time_schedules) {
        OrderedJson item = OrderedJson::object();
        item["hour"] = schedule.hour;
        item["minute"] = schedule.minute;
        item["second"] = schedule.second;
        // No list of days is written as null, which keeps it apart from an empty list, written as
        // [].
        item["days_of_week"] =
            schedule.days_of_week ? OrderedJson(*schedule.days_of_week) : OrderedJson(nullptr);
        item["is_enabled"] = schedule.is_enabled;
        schedules.push_back(std::move(item));
    }
    out["time_schedules"] = std::move(schedules);
    out["time_schedules_enabled"] = backup.time_schedules_enabled;
    out["file_completion_rule"] = completion_rule_name(backup.file_completion_rule);
    return out;
}

Result<std::string> dump(const OrderedJson& array) {
    // An empty list skips the pretty printer, so its text is exactly [] whatever layout the
    // printer uses.
    if (array.empty()) return std::string("[]");
    auto text = dump_pretty_json(array);
    if (!text) return fail(bad(""));
    return text;
}

// ---- decoding ---------------------------------------------------------------

template <std::size_t N>
Result<std::size_t> decode_variant(const OrderedJson& value, std::string_view what,
                                   const std::array<std::string_view, N>& names) {
    // Two forms are accepted: the plain name, which is what the encoders here write, and an object
    // whose only key is the name with a null value. "CycleBin" and {"CycleBin": null} both give
    // index 1 in kDeleteNames. Names must match exactly, case included.
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = &value.begin().key();
    }
    if (name) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == *name) return i;
        }
        return fail(bad("unknown variant of " + std::string(what) + ": " + *name));
    }
    return fail(bad(std::string(what) + " must be a variant name"));
}

Result<std::optional<FileTime>> decode_time(const OrderedJson& record, std::string_view key) {
    const OrderedJson* field = record_field(record, key);
    // A field that is not found means no time and is no error; one that is found must be an object
    // with both parts.
    if (!field) return std::optional<FileTime>();
    if (!field->is_object()) return fail(bad(std::string(key) + " must be an object"));
    auto secs = read_required<std::uint64_t>(*field, "secs_since_epoch", kKind);
    if (!secs) return fail(std::move(secs.error()));
    auto nanos = read_required<std::uint32_t>(*field, "nanos_since_epoch", kKind);
    if (!nanos) return fail(std::move(nanos.error()));
    // Keeps the sum below from overflowing. The division gives the last second that fits after the
    // epoch offset, and the extra 1 leaves a whole second free for the nanoseconds, which add less
    // than one second of ticks.
    constexpr FileTime kMaxSecs = (UINT64_MAX - kUnixEpochFileTime) / kFileTimeTicksPerSecond - 1;
    if (*secs > kMaxSecs || *nanos >= 1'000'000'000u) return fail(bad(std::string(key) + " out of range"));
    // The reverse of encode_time: 2 seconds and 500,000,000 nanoseconds give 25,000,000 ticks
    // after the epoch. Anything finer than a tick is cut off, so 150 nanoseconds become 1 tick.
    return std::optional<FileTime>(kUnixEpochFileTime + *secs * kFileTimeTicksPerSecond + *nanos / 100);
}

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves its value into the target, which stays untouched on failure. It works only in functions
// that can return fail(...). A comma outside round brackets, as between two template arguments,
// would split the macro's argument.
#define TV_TRY(target, expr)                                  \
    do {                                                      \
        auto tv_value_ = (expr);                              \
        if (!tv_value_) return fail(std::move(tv_value_.error())); \
        target = std::move(*tv_value_);                       \
    } while (false)

Result<Destination> decode_destination(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("destination must be an object"));
    Destination out;
    TV_TRY(out.path, read_required<std::string>(value, "path", kKind));
    TV_TRY(out.is_enabled, read_required<bool>(value, "is_enabled", kKind));
    TV_TRY(out.last_finish_time, decode_time(value, "last_finish_time"));
    return out;
}

Result<FileBackupRuleKind> decode_rule_kind(const OrderedJson& value) {
    // The size is checked before begin() is read below, which on an empty object would have no
    // entry to give.
    if (!value.is_object() || value.size() != 1) return fail(bad("rule must be an object with one key"));
    FileBackupRuleKind out;
    const std::string& name = value.begin().key();
    const OrderedJson& inner = value.begin().value();
    // One past the last position stands for "no match" and is tested before the cast, so an
    // unknown name cannot become a kind.
    std::size_t index = kRuleKindNames.size();
    for (std::size_t i = 0; i < kRuleKindNames.size(); ++i) {
        if (kRuleKindNames[i] == name) index = i;
    }
    if (index == kRuleKindNames.size()) return fail(bad("unknown variant of rule: " + name));
    out.kind = static_cast<FileBackupRuleKind::Kind>(index);
    // The kind decides the type the value must have: a list of strings, a string or an unsigned
    // number. Fields of the other kinds keep their defaults.
    switch (out.kind) {
        case FileBackupRuleKind::Extensions:
        case FileBackupRuleKind::FileName:
            TV_TRY(out.names, read_value<std::vector<std::string>>(inner, name, kKind));
            break;
        case FileBackupRuleKind::FileNameRegex: TV_TRY(out.regex, read_value<std::string>(inner, name, kKind)); break;
        case FileBackupRuleKind::MinSize: TV_TRY(out.min_size, read_value<std::uint64_t>(inner, name, kKind)); break;
    }
    return out;
}

Result<FileBackupRule> decode_rule(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("filename rule must be an object"));
    FileBackupRule out;
    const OrderedJson* rule = record_field(value, "rule");
    if (!rule) return fail(bad("missing field rule"));
    TV_TRY(out.rule, decode_rule_kind(*rule));
    TV_TRY(out.is_blacklist, read_required<bool>(value, "is_blacklist", kKind));
    TV_TRY(out.is_enabled, read_required<bool>(value, "is_enabled", kKind));
    // Unlike the fields before it, this one may be absent and then counts as false.
    TV_TRY(out.apply_to_folder, read_or<bool>(value, "apply_to_folder", false, kKind));
    return out;
}

Result<TimeSchedule> decode_schedule(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("time schedule must be an object"));
    TimeSchedule out;
    TV_TRY(out.hour, read_required<std::uint32_t>(value, "hour", kKind));
    TV_TRY(out.minute, read_required<std::uint32_t>(value, "minute", kKind));
    TV_TRY(out.second, read_required<std::uint32_t>(value, "second", kKind));
    TV_TRY(out.days_of_week, read_optional<std::vector<std::uint32_t>>(value, "days_of_week", kKind));
    TV_TRY(out.is_enabled, read_required<bool>(value, "is_enabled", kKind));
    return out;
}

// Decodes an array item by item with the given function; one bad item fails the whole list. A null
// pointer is reported as a missing field, so callers whose list may be absent test the pointer
// before calling. The name passed as `what` is used only in error texts.
template <class T, class F>
Result<std::vector<T>> decode_list(const OrderedJson* value, std::string_view what, F decode_one) {
    if (!value) return fail(bad("missing field " + std::string(what)));
    if (!value->is_array()) return fail(bad(std::string(what) + " must be an array"));
    std::vector<T> out;
    for (const auto& item : *value) {
        auto decoded = decode_one(item);
        if (!decoded) return fail(std::move(decoded.error()));
        out.push_back(std::move(*decoded));
    }
    return out;
}

Result<Backup> decode_backup(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("backup must be an object"));
    Backup out;
    TV_TRY(out.source, read_required<std::string>(value, "source", kKind));
    TV_TRY(out.destinations, decode_list<Destination>(record_field(value, "destinations"),
                                                      "destinations", decode_destination));
    const OrderedJson* replace = record_field(value, "file_replace_rule");
    if (!replace) return fail(bad("missing field file_replace_rule"));
    // Reused for each enum below. TV_TRY returns when a name is unknown, so every cast sees a
    // position inside the table it was just looked up in.
    std::size_t index = 0;
    TV_TRY(index, decode_variant(*replace, "file_replace_rule", kReplaceNames));
    out.file_replace_rule = static_cast<FileReplaceRule>(index);
    const OrderedJson* remove = record_field(value, "file_delete_rule");
    if (!remove) return fail(bad("missing field file_delete_rule"));
    TV_TRY(index, decode_variant(*remove, "file_delete_rule", kDeleteNames));
    out.file_delete_rule = static_cast<FileDeleteRule>(index);
    TV_TRY(out.filename_rules, decode_list<FileBackupRule>(record_field(value, "filename_rules"),
                                                           "filename_rules", decode_rule));
    TV_TRY(out.is_enabled, read_required<bool>(value, "is_enabled", kKind));
    TV_TRY(out.file_system_watch_enabled, read_required<bool>(value, "file_system_watch_enabled", kKind));
    TV_TRY(out.force_walk_through_on_start, read_required<bool>(value, "force_walk_through_on_start", kKind));
    TV_TRY(out.walk_through_interval, read_required<std::uint64_t>(value, "walk_through_interval", kKind));
    // A backup without this field has no schedules, but a field that is present and malformed
    // still fails the backup.
    if (const OrderedJson* schedules = record_field(value, "time_schedules")) {
        TV_TRY(out.time_schedules, decode_list<TimeSchedule>(schedules, "time_schedules", decode_schedule));
    }
    TV_TRY(out.time_schedules_enabled, read_or<bool>(value, "time_schedules_enabled", false, kKind));
    // Without the field the rule keeps the default that the Backup record gives it.
    if (const OrderedJson* completion = record_field(value, "file_completion_rule")) {
        TV_TRY(index, decode_variant(*completion, "file_completion_rule", kCompletionNames));
        out.file_completion_rule = static_cast<FileCompletionRule>(index);
    }
    return out;
}

Result<DestinationRunningStatus> decode_destination_status(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("destination status must be an object"));
    DestinationRunningStatus out;
    TV_TRY(out.path, read_required<std::string>(value, "path", kKind));
    TV_TRY(out.last_finish_time, decode_time(value, "last_finish_time"));
    return out;
}

// Reads an object that maps each path to a size and a write time. Absent or null gives an empty
// map, which matches the writer, since it leaves an empty map out. The write time is a bare number
// here, not the seconds and nanoseconds object that finish times use.
Result<std::map<std::string, CopiedFrom>> decode_copied(const OrderedJson* value) {
    std::map<std::string, CopiedFrom> out;
    if (!value || value->is_null()) return out;
    if (!value->is_object()) return fail(bad("copied must be an object"));
    for (auto it = value->begin(); it != value->end(); ++it) {
        CopiedFrom from;
        if (!it.value().is_object()) return fail(bad("a copied record must be an object"));
        TV_TRY(from.size, read_required<std::uint64_t>(it.value(), "size", kKind));
        TV_TRY(from.write_time, read_required<std::uint64_t>(it.value(), "write_time", kKind));
        out.emplace(it.key(), from);
    }
    return out;
}

Result<PendingChange> decode_pending(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("pending change must be an object"));
    PendingChange out;
    const OrderedJson* kind = record_field(value, "kind");
    if (!kind) return fail(bad("missing field kind"));
    std::size_t index = 0;
    TV_TRY(index, decode_variant(*kind, "kind", kPendingNames));
    out.kind = static_cast<PendingChange::Kind>(index);
    TV_TRY(out.path, read_required<std::string>(value, "path", kKind));
    // A delete is stored without a target, so an absent field reads as an empty string.
    TV_TRY(out.to, read_or<std::string>(value, "to", std::string(), kKind));
    return out;
}

Result<BackupRunningStatus> decode_status(const OrderedJson& value) {
    if (!value.is_object()) return fail(bad("backup status must be an object"));
    BackupRunningStatus out;
    TV_TRY(out.source, read_required<std::string>(value, "source", kKind));
    TV_TRY(out.destinations,
           decode_list<DestinationRunningStatus>(record_field(value, "destinations"),
                                                 "destinations", decode_destination_status));
    TV_TRY(out.copied, decode_copied(record_field(value, "copied")));
    // This section and failed_copies may be absent, which leaves their containers empty. The
    // writer omits both when they hold nothing.
    if (const OrderedJson* pending = record_field(value, "pending_changes")) {
        TV_TRY(out.pending, decode_list<PendingChange>(pending, "pending_changes", decode_pending));
    }
    if (const OrderedJson* failed = record_field(value, "failed_copies")) {
        if (!failed->is_object()) return fail(bad("failed_copies must be an object"));
        for (auto it = failed->begin(); it != failed->end(); ++it) {
            // Each entry maps a path to the reason its copy failed. A value of another type fails
            // the whole status, not just that entry.
            if (!it.value().is_string()) return fail(bad("a failed copy's reason must be a string"));
            out.failed_copies.emplace(it.key(), it.value().get<std::string>());
        }
    }
    return out;
}

#undef TV_TRY

// The bytes pass through utf8_lossy before the strict parser sees them. Anything but an array at
// the top is refused, even a single well-formed record.
Result<OrderedJson> parse_array(std::string_view bytes) {
    auto parsed = parse_strict_json(utf8_lossy(bytes), kKind);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!parsed->is_array()) return fail(bad("the top level must be an array"));
    return parsed;
}

}  // namespace

// The enum value indexes the table without a bounds check, here and in the two functions below. A
// new enumerator needs its name at the same position in the table, or the read goes past the end.
std::string_view replace_rule_name(FileReplaceRule rule) { return kReplaceNames[static_cast<std::size_t>(rule)]; }
std::string_view delete_rule_name(FileDeleteRule rule) { return kDeleteNames[static_cast<std::size_t>(rule)]; }
std::string_view completion_rule_name(FileCompletionRule rule) {
    return kCompletionNames[static_cast<std::size_t>(rule)];
}

// One backup that cannot be encoded fails the whole text, so a shortened configuration is not
// returned in its place.
Result<std::string> format_backup_config(const std::vector<Backup>& backups) {
    OrderedJson array = OrderedJson::array();
    for (const auto& backup : backups) {
        auto encoded = encode_backup(backup);
        if (!encoded) return fail(std::move(encoded.error()));
        array.push_back(std::move(*encoded));
    }
    return dump(array);
}

// Passes the specific error on, such as a missing field or an unknown variant. The text [] is
// valid and gives an empty list.
Result<std::vector<Backup>> parse_backup_config(std::string_view bytes) {
    auto array = parse_array(bytes);
    if (!array) return fail(std::move(array.error()));
    return decode_list<Backup>(&*array, "backups", decode_backup);
}

Result<std::vector<BackupRunningStatus>> parse_running_status(std::string_view bytes) {
    auto array = parse_array(bytes);
    if (array) {
        auto statuses = decode_list<BackupRunningStatus>(&*array, "statuses", decode_status);
        if (statuses) return statuses;
    }
    // A failed parse and a failed decode both end here. Their own error texts are dropped and the
    // message is the input itself, unlike in parse_backup_config.
    return fail(bad(utf8_lossy(bytes)));
}

// Source and destinations are written for each status, while the other sections appear only when
// they hold something. decode_status reads an absent section as empty, so leaving it out loses
// nothing.
Result<std::string> format_running_status(const std::vector<BackupRunningStatus>& statuses) {
    OrderedJson array = OrderedJson::array();
    for (const auto& status : statuses) {
        OrderedJson item = OrderedJson::object();
        item["source"] = status.source;
        OrderedJson destinations = OrderedJson::array();
        for (const auto& destination : status.destinations) {
            OrderedJson entry = OrderedJson::object();
            entry["path"] = destination.path;
            auto time = encode_time(destination.last_finish_time);
            if (!time) return fail(bad(""));
            entry["last_finish_time"] = std::move(*time);
            destinations.push_back(std::move(entry));
        }
        item["destinations"] = std::move(destinations);
        if (!status.copied.empty()) {
            OrderedJson copied = OrderedJson::object();
            for (const auto& [path, from] : status.copied) {
                OrderedJson entry = OrderedJson::object();
                entry["size"] = from.size;
                entry["write_time"] = from.write_time;
                copied[path] = std::move(entry);
            }
            item["copied"] = std::move(copied);
        }
        if (!status.pending.empty()) {
            OrderedJson pending = OrderedJson::array();
            for (const auto& change : status.pending) {
                OrderedJson entry = OrderedJson::object();
                entry["kind"] = kPendingNames[static_cast<std::size_t>(change.kind)];
                entry["path"] = change.path;
                // Only a rename has a target to store. decode_pending fills in an empty one for a
                // delete.
                if (change.kind == PendingChange::Kind::Rename) entry["to"] = change.to;
                pending.push_back(std::move(entry));
            }
            item["pending_changes"] = std::move(pending);
        }
        if (!status.failed_copies.empty()) {
            OrderedJson failed = OrderedJson::object();
            for (const auto& [path, reason] : status.failed_copies) failed[path] = reason;
            item["failed_copies"] = std::move(failed);
        }
        array.push_back(std::move(item));
    }
    return dump(array);
}

// Builds starting statuses from the configuration alone: one for each backup, in the same order,
// with each destination's path and last finish time carried over. Copy records, pending changes
// and failed copies start empty, because the configuration does not hold them.
std::vector<BackupRunningStatus> running_status_from_config(const std::vector<Backup>& backups) {
    std::vector<BackupRunningStatus> out;
    out.reserve(backups.size());
    for (const auto& backup : backups) {
        // The values are matched to the fields by position, so reordering the fields of
        // BackupRunningStatus means revisiting this line.
        BackupRunningStatus status{backup.source, {}, {}, {}, {}};
        for (const auto& destination : backup.destinations) {
            status.destinations.push_back({destination.path, destination.last_finish_time});
        }
        out.push_back(std::move(status));
    }
    return out;
}

}  // namespace cloudapi::jobs::backup
