/*
 * Keeps an account's read point and its listen flag in a small JSON file. Loading and saving both
 * run as blocking jobs off the coroutine. A load takes no lock and turns every failure into
 * defaults; a save goes through `update_state`, which under the file's lock reads the present
 * state, changes one field and writes the whole file again.
 */
#include "storages/api115/events/state_file.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "kit/data_dir.hpp"
#include "platform/read_file.hpp"
#include "settings/text_file.hpp"
#include "kit/atomic_file.hpp"
#include "kit/runtime.hpp"
#include "kit/strict_json.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::storages::api115::events {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::is_valid_utf8;
using kit::parse_strict_json;
using kit::read_value;
using kit::set_aside_bad_file;
using kit::spawn_blocking;
using kit::write_file_atomically;
using settings::read_utf8_file;

namespace {

// One lock per state file, so that a poll saving its time and a start
// saving the flag never undo each other's change.
std::mutex& file_lock(const std::string& uid) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    // Guards only the map. The reference stays valid after this lock is released, because entries
    // are never erased and each mutex has its own allocation.
    std::lock_guard lock(guard);
    auto& slot = locks[uid];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The caller cannot tell a missing file from a damaged one: both give defaults, without a read
// point. The file itself is left alone; only an update sets a damaged one aside.
LocalData read_state(const std::string& uid) {
    if (!is_state_file_uid(uid)) return {};
    auto text = read_utf8_file(state_file_path(uid));
    if (!text) return {};
    auto data = parse_local_data(*text);
    return data ? *data : LocalData{};
}

VoidResult update_state(const std::string& uid, const std::function<void(LocalData&)>& change) {
    if (!is_state_file_uid(uid)) {
        return fail(ErrorKind::InvalidData, "115 state file refused for uid " + uid);
    }
    std::lock_guard lock(file_lock(uid));
    const auto path = state_file_path(uid);
    LocalData data;
    std::error_code ec;
    // A missing file is no error and leaves `ec` clear; the defaults are then changed and written
    // as the first state.
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return fail(io_error(ec, path.string()));
    if (exists) {
        // A file that cannot be read now (permissions, I/O) may be intact:
        // the update fails and the file stays as it is.
        auto bytes = platform::read_whole_file(path);
        if (!bytes) return fail(bytes.error());
        // Starts as a failure so that bytes that are not UTF-8 take the same path as text that
        // does not parse.
        Result<LocalData> parsed = fail(ErrorKind::InvalidJsonString, "115 state file is not UTF-8");
        if (is_valid_utf8(*bytes)) parsed = parse_local_data(*bytes);
        if (parsed) {
            data = *parsed;
        } else if (!set_aside_bad_file(path)) {
            // A damaged file would refuse every later update: it is kept
            // aside for inspection and the state starts from the defaults.
            return fail(parsed.error());
        }
    }
    change(data);
    return write_file_atomically(path, serialize_local_data(data));
}

}  // namespace

// The uid becomes part of a file name, so anything but digits, such as "12/3", is refused. The
// test for empty is needed because `all_of` is true for an empty range.
bool is_state_file_uid(std::string_view uid) {
    return !uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path state_file_path(std::string_view uid) {
    return get_data_dir() / ("115_" + std::string(uid) + ".json");
}

Result<LocalData> parse_local_data(std::string_view text) {
    auto refused = [&] { return fail(ErrorKind::InvalidJsonString, std::string(text)); };
    auto parsed = parse_strict_json(text);
    if (!parsed || !parsed->is_object()) return refused();
    LocalData data;
    // A missing or null time means no read point, but a value of the wrong type refuses the whole
    // text. The flag below has no such exception for null.
    if (auto it = parsed->find("last_check_event_time"); it != parsed->end() && !it->is_null()) {
        auto seconds = read_value<std::uint64_t>(*it, "last_check_event_time");
        if (!seconds) return refused();
        data.last_check_event_time = *seconds;
    }
    if (auto it = parsed->find("listen_cloud_events"); it != parsed->end()) {
        auto flag = read_value<bool>(*it, "listen_cloud_events");
        if (!flag) return refused();
        data.listen_cloud_events = *flag;
    }
    return data;
}

// An unset time is left out, which `parse_local_data` reads back as unset. The flag is always
// written last, so the comma after the time is never left trailing. Keys unknown to the parser are
// lost on the next save, so a new field needs both functions.
std::string serialize_local_data(const LocalData& data) {
    std::string out = "{";
    if (data.last_check_event_time) {
        out += "\"last_check_event_time\":" + std::to_string(*data.last_check_event_time) + ",";
    }
    out += "\"listen_cloud_events\":";
    out += data.listen_cloud_events ? "true" : "false";
    out += "}";
    return out;
}

Task<LocalData> load_local_data(std::string uid) {
    auto job = [uid = std::move(uid)] { return read_state(uid); };
    co_return co_await spawn_blocking(std::move(job));
}

Task<VoidResult> save_last_check_event_time(std::string uid, std::uint64_t seconds) {
    // The whole read, change and write is one job, so the mutex is taken and released on the same
    // thread and is never held across a `co_await`.
    auto job = [uid = std::move(uid), seconds] {
        return update_state(uid, [seconds](LocalData& data) { data.last_check_event_time = seconds; });
    };
    co_return co_await spawn_blocking(std::move(job));
}

Task<VoidResult> save_state_file(std::string uid, bool listen_cloud_events) {
    auto job = [uid = std::move(uid), listen_cloud_events] {
        return update_state(uid, [listen_cloud_events](LocalData& data) {
            data.listen_cloud_events = listen_cloud_events;
        });
    };
    co_return co_await spawn_blocking(std::move(job));
}

}  // namespace cloudapi::storages::api115::events
