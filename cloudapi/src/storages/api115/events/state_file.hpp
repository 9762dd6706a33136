// The per-account event state of a 115 web account: whether the user asked
// for cloud events, and the Unix time up to which the account's activity
// list has been read. It lives in "115_<uid>.json" in the data folder as one
// compact JSON object.
//
// Only an all-digit uid names a file (the uid comes from a cookie, so any
// other text could steer the path): for another uid loads give the
// defaults and updates fail. Updates of one file are serialised and written
// through a temporary file; a file that does not parse is set aside as
// ".bad" and the update starts from the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115::events {

using kit::Result;
using kit::Task;
using kit::VoidResult;

struct LocalData {
    std::optional<std::uint64_t> last_check_event_time;
    bool listen_cloud_events = false;

    bool operator==(const LocalData&) const = default;
};

// Whether `uid` may name a state file: one or more ASCII digits.
bool is_state_file_uid(std::string_view uid);
// "<data folder>/115_<uid>.json".
std::filesystem::path state_file_path(std::string_view uid);

// Any JSON object; unknown keys are ignored, a null time is absent, a
// missing flag is false. InvalidJsonString with the text otherwise.
Result<LocalData> parse_local_data(std::string_view text);
// {"last_check_event_time":123,"listen_cloud_events":true}, the time only
// when present.
std::string serialize_local_data(const LocalData& data);

// The stored state; the defaults when the file is missing, unreadable or
// does not parse. Never fails.
Task<LocalData> load_local_data(std::string uid);
// Sets the time, keeping the flag.
Task<VoidResult> save_last_check_event_time(std::string uid, std::uint64_t seconds);
// Sets the flag, keeping the time.
Task<VoidResult> save_state_file(std::string uid, bool listen_cloud_events);

}  // namespace cloudapi::storages::api115::events
