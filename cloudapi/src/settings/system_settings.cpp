/*
 * Keeps one settings record in memory, turns it into JSON and back, and ties it to a file at
 * start-up and on save. Reading goes from text through a strict parse and a table of per-field
 * readers into a fresh record, which replaces the shared one only when the whole text was
 * accepted. Writing copies the shared record under its read lock, encodes the copy and replaces
 * the file. Three atomics mirror the log levels so that sinks need no lock. Changing the record
 * does not save it: the caller must do that afterwards.
 */
#include "settings/system_settings.hpp"

#include <array>
#include <atomic>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kit/data_dir.hpp"
#include "kit/env_tunables.hpp"
#include "kit/logging/logging.hpp"
#include "platform/computer_name.hpp"
#include "settings/text_file.hpp"
#include "kit/atomic_file.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::OrderedJson;
using kit::Result;
using kit::VoidResult;
using kit::dump_pretty_json;
using kit::fail;
using kit::get_data_dir;
using kit::hostname_variable;
using kit::io_error;
using kit::is_valid_utf8;
using kit::parse_strict_json;
using kit::set_aside_bad_file;
using kit::write_file_atomically;

namespace {

constexpr const char* kSettingsLogTarget = "cloudapi::system_settings";

// The position of a name is the numeric value of its enumerator, and both directions of the
// conversion rely on it, so the enum and this list must change together.
constexpr std::array<const char*, 5> kLogLevelNames = {"Trace", "Debug", "Info", "Warn", "Error"};
constexpr std::array<const char*, 3> kUpdateChannelNames = {"Release", "Beta", "Alpha"};

// Compares the whole name, case included, and casts the matching index: "Warn" stops at i = 3 and
// gives LogLevel::Warn, while "warn" matches none of the five and gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> enum_from_name(const std::array<const char*, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// ---- the process-wide record ------------------------------------------------

// The log sinks ask for their level on every event, possibly while the record
// is still being built (its construction resolves the data folder and the host
// name), so the three levels are mirrored in atomics that are valid from the
// start (constant-initialised with the record's initial levels) and updated
// whenever the record changes under its write lock.
constinit std::atomic<LogLevel> g_terminal_level{LogLevel::Error};
constinit std::atomic<LogLevel> g_file_level{LogLevel::Error};
constinit std::atomic<LogLevel> g_backup_level{LogLevel::Info};

// Callers hold the record's write lock, so two changes cannot interleave their stores and leave a
// mirror older than the record. Relaxed order is enough because no other data is read on the
// strength of these values.
void publish_log_levels(const SystemSettings& settings) {
    g_terminal_level.store(settings.terminal_log_level, std::memory_order_relaxed);
    g_file_level.store(settings.file_log_level, std::memory_order_relaxed);
    g_backup_level.store(settings.backup_log_level, std::memory_order_relaxed);
}

// Pairs the record with its lock; the constructor fills in the initial values, so readers get
// usable defaults before the file is loaded.
struct SettingsHolder {
    SettingsHolder() : record(initial_system_settings()) {}

    std::shared_mutex lock;
    SystemSettings record;
};

// Built on the first call, which C++ makes thread-safe for a local static. The build calls
// get_data_dir() and host_name(), so neither may call back into this function: re-entering the
// initialisation is undefined behaviour.
SettingsHolder& holder() {
    static SettingsHolder instance;
    return instance;
}

// Saves run one at a time. Each copies the record when it starts; since every
// change is followed by a save, the last save to run writes the latest record.
// Unlike holding the record's read lock across the write, this never makes a
// changer of the record wait for disk I/O.
std::mutex& save_mutex() {
    static std::mutex instance;
    return instance;
}

// ---- reading ------------------------------------------------------------------

bool read_u64(const OrderedJson& value, std::uint64_t& out) {
    // Only a plain non-negative integer: no sign, no fraction, no exponent.
    if (!value.is_number_unsigned()) {
        // `out` is assigned only after the kind check, so a refused value leaves it as it was; the
        // other readers below keep this rule too.
        return false;
    }
    out = value.get<std::uint64_t>();
    return true;
}

bool read_f64(const OrderedJson& value, double& out) {
    // A limit that was not finite is saved as null; reading it back as 0.0
    // ("no limit", which is what such a limit meant) keeps the file loadable.
    if (value.is_null()) {
        out = 0.0;
        return true;
    }
    if (!value.is_number()) {
        return false;
    }
    out = value.get<double>();
    return true;
}

bool read_bool(const OrderedJson& value, bool& out) {
    if (!value.is_boolean()) {
        return false;
    }
    out = value.get<bool>();
    return true;
}

bool read_string(const OrderedJson& value, std::string& out) {
    if (!value.is_string()) {
        return false;
    }
    out = value.get_ref<const std::string&>();
    return true;
}

bool read_path(const OrderedJson& value, std::filesystem::path& out) {
    std::string text;
    if (!read_string(value, text)) {
        return false;
    }
    out = std::filesystem::path(std::move(text));
    return true;
}

// Collects into a local list first, so that ["a", 3] fails at its second item without leaving a
// half-filled list behind. On success the list replaces the old content, and [] gives an empty
// list.
bool read_strings(const OrderedJson& value, std::vector<std::string>& out) {
    if (!value.is_array()) {
        return false;
    }
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) {
            return false;
        }
        items.push_back(item.get_ref<const std::string&>());
    }
    out = std::move(items);
    return true;
}

// null and an absent key end the same way: this reader resets the field, and an absent key leaves
// the initial record's empty optional in place.
bool read_optional_bool(const OrderedJson& value, std::optional<bool>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    bool flag = false;
    if (!read_bool(value, flag)) {
        return false;
    }
    out = flag;
    return true;
}

bool read_optional_string(const OrderedJson& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    std::string text;
    if (!read_string(value, text)) {
        return false;
    }
    out = std::move(text);
    return true;
}

// An enum is its name as a string, or an object whose only member is the name
// with a null value ({"Info": null}).
template <class Enum, std::size_t N>
bool read_enum(const OrderedJson& value, const std::array<const char*, N>& names, Enum& out) {
    std::optional<Enum> found;
    if (value.is_string()) {
        found = enum_from_name<Enum>(names, value.get_ref<const std::string&>());
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The size test comes first because begin() of an empty object refers to no member.
        // {"Info": null} takes its key here and gives index 2; {"Info": 1} leaves `found` empty
        // and is refused.
        found = enum_from_name<Enum>(names, value.begin().key());
    }
    if (!found) {
        return false;
    }
    out = *found;
    return true;
}

struct FieldReader {
    std::string_view key;
    bool (*read)(const OrderedJson&, SystemSettings&);
};

// In field order; the first three are required.
constexpr std::array<FieldReader, 22> kFieldReaders = {{
    {"dir_cache_ttl_secs", [](const OrderedJson& v, SystemSettings& s) { return read_u64(v, s.dir_cache_ttl_secs); }},
    {"max_preprocess_tasks", [](const OrderedJson& v, SystemSettings& s) { return read_u64(v, s.max_preprocess_tasks); }},
    {"max_process_tasks", [](const OrderedJson& v, SystemSettings& s) { return read_u64(v, s.max_process_tasks); }},
    {"read_downloader_timeout_secs", [](const OrderedJson& v, SystemSettings& s) { return read_u64(v, s.read_downloader_timeout_secs); }},
    {"save_hash_file", [](const OrderedJson& v, SystemSettings& s) { return read_optional_bool(v, s.save_hash_file); }},
    {"temp_file_location", [](const OrderedJson& v, SystemSettings& s) { return read_path(v, s.temp_file_location); }},
    {"sync_with_cloud", [](const OrderedJson& v, SystemSettings& s) { return read_bool(v, s.sync_with_cloud); }},
    {"overwrite_old_cloud_data", [](const OrderedJson& v, SystemSettings& s) { return read_bool(v, s.overwrite_old_cloud_data); }},
    {"upload_delay_secs", [](const OrderedJson& v, SystemSettings& s) { return read_u64(v, s.upload_delay_secs); }},
    {"process_black_list", [](const OrderedJson& v, SystemSettings& s) { return read_strings(v, s.process_black_list); }},
    {"max_download_speed_kbyps", [](const OrderedJson& v, SystemSettings& s) { return read_f64(v, s.max_download_speed_kbyps); }},
    {"max_upload_speed_kbyps", [](const OrderedJson& v, SystemSettings& s) { return read_f64(v, s.max_upload_speed_kbyps); }},
    {"default_115_client_platform_string", [](const OrderedJson& v, SystemSettings& s) { return read_string(v, s.default_115_client_platform_string); }},
    {"upload_ignored_extensions", [](const OrderedJson& v, SystemSettings& s) { return read_strings(v, s.upload_ignored_extensions); }},
    {"update_channel", [](const OrderedJson& v, SystemSettings& s) { return read_enum(v, kUpdateChannelNames, s.update_channel); }},
    {"file_log_level", [](const OrderedJson& v, SystemSettings& s) { return read_enum(v, kLogLevelNames, s.file_log_level); }},
    {"backup_log_level", [](const OrderedJson& v, SystemSettings& s) { return read_enum(v, kLogLevelNames, s.backup_log_level); }},
    {"terminal_log_level", [](const OrderedJson& v, SystemSettings& s) { return read_enum(v, kLogLevelNames, s.terminal_log_level); }},
    {"run_after_start", [](const OrderedJson& v, SystemSettings& s) { return read_optional_string(v, s.run_after_start); }},
    {"device_name", [](const OrderedJson& v, SystemSettings& s) { return read_string(v, s.device_name); }},
    {"dir_cache_persistence", [](const OrderedJson& v, SystemSettings& s) { return read_bool(v, s.dir_cache_persistence); }},
    {"dir_cache_persistence_location", [](const OrderedJson& v, SystemSettings& s) { return read_path(v, s.dir_cache_persistence_location); }},
}};

// Counted from the front of kFieldReaders, so the required entries must stay at indexes 0 to 2; an
// optional field inserted among them would become required and push a required one out.
constexpr std::size_t kRequiredFields = 3;

// ---- writing ------------------------------------------------------------------

OrderedJson string_list(const std::vector<std::string>& items) {
    // Starts as an explicit array, so an empty list is written as [] and not as null, which
    // read_strings would refuse on the next load.
    OrderedJson list = OrderedJson::array();
    for (const auto& item : items) {
        list.push_back(item);
    }
    return list;
}

}  // namespace

// Indexes without a range check, so the level must be one of the declared enumerators.
const char* log_level_name(LogLevel level) {
    return kLogLevelNames[static_cast<std::size_t>(level)];
}

const char* update_channel_name(UpdateChannel channel) {
    return kUpdateChannelNames[static_cast<std::size_t>(channel)];
}

std::optional<LogLevel> log_level_from_name(std::string_view name) {
    return enum_from_name<LogLevel>(kLogLevelNames, name);
}

std::optional<UpdateChannel> update_channel_from_name(std::string_view name) {
    return enum_from_name<UpdateChannel>(kUpdateChannelNames, name);
}

// Sets only the fields that depend on the machine; the rest come from the member initialisers. The
// log levels there must equal the initial values of the three atomics, since building the record
// does not publish them.
SystemSettings initial_system_settings() {
    SystemSettings settings;
    const std::filesystem::path data_dir = get_data_dir();
    settings.temp_file_location = data_dir / "temp";
    settings.dir_cache_persistence_location = data_dir;
    settings.device_name = host_name();
    return settings;
}

namespace {

// The record of a settings text, or why it is refused (never the text
// itself: the reason goes to the log).
std::expected<SystemSettings, std::string> read_settings(std::string_view text) {
    auto document = parse_strict_json(text);
    if (!document) {
        return std::unexpected(document.error().display());
    }
    if (!document->is_object()) {
        return std::unexpected(std::string("not a JSON object"));
    }

    // Missing keys keep these values; an existing file without an upload
    // delay gets 5 s, unlike a new file.
    SystemSettings settings = initial_system_settings();
    settings.upload_delay_secs = 5;

    std::array<bool, kFieldReaders.size()> seen{};
    for (const auto& [key, value] : document->items()) {
        for (std::size_t i = 0; i < kFieldReaders.size(); ++i) {
            // A key that matches no entry runs through the whole table and is ignored.
            if (key == kFieldReaders[i].key) {
                if (!kFieldReaders[i].read(value, settings)) {
                    return std::unexpected(fmt::format("\"{}\" has a value of the wrong kind", key));
                }
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
        if (!seen[i]) {
            return std::unexpected(fmt::format("\"{}\" is missing", kFieldReaders[i].key));
        }
    }
    return settings;
}

}  // namespace

// Drops the short reason from read_settings and reports the whole text in its place;
// load_system_settings calls read_settings directly, which keeps the text out of the log.
Result<SystemSettings> parse_system_settings(std::string_view text) {
    auto settings = read_settings(text);
    if (!settings) {
        return fail(ErrorKind::InvalidJsonString, std::string(text));
    }
    return std::move(*settings);
}

VoidResult write_system_settings_json(const SystemSettings& settings, std::string& out) {
    // A POSIX path may hold any bytes except NUL, but a JSON string must be UTF-8, so both paths
    // are checked before the record is built.
    for (const auto* path : {&settings.temp_file_location, &settings.dir_cache_persistence_location}) {
        if (!is_valid_utf8(path->native())) {
            return fail(CoreError(ErrorKind::JsonError,
                                  FacilityError{0, "path contains invalid UTF-8 characters"}));
        }
    }

    // The order of these assignments is the key order in the file. Each key must match its entry
    // in kFieldReaders: a misspelt optional one would be skipped on reading and its setting would
    // silently return to the initial value.
    OrderedJson record = OrderedJson::object();
    record["dir_cache_ttl_secs"] = settings.dir_cache_ttl_secs;
    record["max_preprocess_tasks"] = settings.max_preprocess_tasks;
    record["max_process_tasks"] = settings.max_process_tasks;
    record["read_downloader_timeout_secs"] = settings.read_downloader_timeout_secs;
    if (settings.save_hash_file) {
        record["save_hash_file"] = *settings.save_hash_file;
    }
    record["temp_file_location"] = settings.temp_file_location.native();
    record["sync_with_cloud"] = settings.sync_with_cloud;
    record["overwrite_old_cloud_data"] = settings.overwrite_old_cloud_data;
    record["upload_delay_secs"] = settings.upload_delay_secs;
    record["process_black_list"] = string_list(settings.process_black_list);
    record["max_download_speed_kbyps"] = settings.max_download_speed_kbyps;
    record["max_upload_speed_kbyps"] = settings.max_upload_speed_kbyps;
    record["default_115_client_platform_string"] = settings.default_115_client_platform_string;
    record["upload_ignored_extensions"] = string_list(settings.upload_ignored_extensions);
    record["update_channel"] = update_channel_name(settings.update_channel);
    record["file_log_level"] = log_level_name(settings.file_log_level);
    record["backup_log_level"] = log_level_name(settings.backup_log_level);
    record["terminal_log_level"] = log_level_name(settings.terminal_log_level);
    if (settings.run_after_start) {
        record["run_after_start"] = *settings.run_after_start;
    }
    record["device_name"] = settings.device_name;
    record["dir_cache_persistence"] = settings.dir_cache_persistence;
    record["dir_cache_persistence_location"] = settings.dir_cache_persistence_location.native();

    auto text = dump_pretty_json(record);
    if (!text) {
        return fail(std::move(text.error()));
    }
    // Nothing is appended until the checks and the encoding have succeeded, so a failure leaves
    // `out` as the caller passed it.
    out += *text;
    return {};
}

std::filesystem::path system_settings_path() {
    return get_data_dir() / "systemsettings.json";
}

SystemSettings get_system_settings() {
    auto& h = holder();
    std::shared_lock guard(h.lock);
    return h.record;
}

// Works directly on the shared record while readers are held out, and refreshes the mirrors before
// the lock is released. The same thread cannot take this lock again, so `change` must use its
// argument and not the getters that lock.
void update_system_settings(const std::function<void(SystemSettings&)>& change) {
    auto& h = holder();
    std::unique_lock guard(h.lock);
    change(h.record);
    publish_log_levels(h.record);
}

bool get_sync_with_cloud() {
    auto& h = holder();
    std::shared_lock guard(h.lock);
    return h.record.sync_with_cloud;
}

// Reads the mirror and takes no lock, so a log line written by a thread that holds the record's
// write lock cannot deadlock here.
LogLevel get_terminal_log_level() {
    return g_terminal_level.load(std::memory_order_relaxed);
}

LogLevel get_file_log_level() {
    return g_file_level.load(std::memory_order_relaxed);
}

LogLevel get_backup_log_level() {
    return g_backup_level.load(std::memory_order_relaxed);
}

VoidResult load_system_settings() {
    const std::filesystem::path path = system_settings_path();

    std::error_code ec;
    // With the error code overload, a file that does not exist gives a plain false and leaves `ec`
    // clear; `ec` is set when the test itself fails, for example for lack of permission on a
    // parent folder.
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        return fail(io_error(ec, path.native()));
    }
    if (!exists) {
        // The new file is read back below like any other. It carries upload_delay_secs, so the 5 s
        // meant for files without that key does not apply.
        if (auto saved = save_system_settings(); !saved) {
            return saved;
        }
    }

    auto text = read_utf8_file(path);
    if (!text) {
        return fail(std::move(text.error()));
    }
    auto parsed = read_settings(*text);
    if (!parsed) {
        // A damaged file would stop every start-up attempt: it is kept aside
        // and the service goes on with the defaults, written anew.
        const auto aside = set_aside_bad_file(path);
        TV_ERROR(kSettingsLogTarget, "system settings file {} is damaged ({}){}, starting with the defaults",
                 path.string(), parsed.error(),
                 aside ? fmt::format("; set aside as {}", aside->string()) : std::string());
        // Saving now would replace the damaged file and lose its content, so when it could not be
        // set aside the load fails and leaves it alone.
        if (!aside) {
            // Start-up logs this error on every retry: the reason, not the text.
            return fail(ErrorKind::InvalidJsonString, path.string() + ": " + parsed.error());
        }
        // The parse filled a local record, so the shared one is untouched; if nothing has changed
        // it yet, it holds the initial values, with an upload delay of 10 s.
        return save_system_settings();
    }

    auto& h = holder();
    // Locked only now that the file is read and parsed, so readers of the record do not wait for
    // the disk.
    std::unique_lock guard(h.lock);
    h.record = std::move(*parsed);
    publish_log_levels(h.record);
    return {};
}

VoidResult save_system_settings() {
    // Taken before the copy, not after: if save A copied first and then waited while save B copied
    // and wrote a newer record, A would put the older one back over it. The copy needs the
    // record's read lock, so a caller must not hold the write lock here.
    std::lock_guard one_at_a_time(save_mutex());
    const SystemSettings settings = get_system_settings();
    std::string text;
    if (auto written = write_system_settings_json(settings, text); !written) {
        return written;
    }
    return write_file_atomically(system_settings_path(), text);
}

const std::string& host_name() {
    // Runs once, on the first call, even with several threads; a later change of the variable or
    // the system's name is not seen until the process restarts.
    static const std::string name = []() -> std::string {
        // An empty variable names no device; fall through to the system's name.
        if (const auto& variable = hostname_variable(); variable && !variable->empty()) {
            return *variable;
        }
        if (auto system_name = platform::physical_dns_host_name()) {
            return std::move(*system_name);
        }
        return "Unknown";
    }();
    return name;
}

}  // namespace cloudapi::settings
