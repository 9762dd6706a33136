// When a 115 download link stops working: its query's "t" holds the Unix
// time of its end.
#pragma once

#include <optional>
#include <string_view>

#include "kit/filetime.hpp"

namespace cloudapi::storages::api115_common {

using kit::FileTime;

// The time of the first "t" query pair whose value is an unsigned decimal
// number; none without one (or past the time range).
std::optional<FileTime> parse_url_expire_time(std::string_view url);

}  // namespace cloudapi::storages::api115_common
