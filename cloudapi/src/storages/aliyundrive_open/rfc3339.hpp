// Date-times of the open platform's file records.
#pragma once

#include <optional>
#include <string_view>

#include "kit/filetime.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::FileTime;

// An RFC 3339 date-time with its offset ("2024-05-01T08:30:15.123Z",
// "2024-05-01T16:30:15+08:00") as a FILETIME; none for any other text and
// for an instant before 1601 or beyond FILETIME.
std::optional<FileTime> parse_rfc3339(std::string_view text);

}  // namespace cloudapi::storages::aliyundrive_open
