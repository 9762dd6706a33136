// Date fields of storages whose replies give local times of UTC+08:00 as
// "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cloudapi::storages::apilocalfile {

// The instant of a "2024-05-01 08:00:00" text read as UTC+08:00
// (2024-05-01 00:00:00 UTC). A field that is not text, or text that is not
// such a date and time, gives the current time; it never fails.
std::chrono::system_clock::time_point parse_utc8_datetime(const nlohmann::json& field);
std::chrono::system_clock::time_point parse_utc8_datetime(std::string_view text);
std::chrono::system_clock::time_point parse_utc8_datetime(const std::string& text);
std::chrono::system_clock::time_point parse_utc8_datetime(const char* text);

}  // namespace cloudapi::storages::apilocalfile
