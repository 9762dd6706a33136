// Member readers for values the 115 platforms send in more than one form:
// booleans as true or 1, counts as numbers or decimal text, times as seconds
// (number or text) or as RFC 3339 text. Each reads one JSON value; failures
// are JsonError (the reply readers replace them with InvalidJsonString).
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_common {

using kit::FileTime;
using kit::OrderedJson;
using kit::Result;

// true/false as themselves; a signed 32-bit integer is true exactly when it
// is 1. Anything else ("1", 1.0, null, out of range) fails.
Result<bool> deserialize_bool_or_int(const OrderedJson& value);

// A non-negative JSON integer, or a string of decimal digits with at most
// one leading "+". "Invalid number" for a negative or fractional number,
// "wrong type" for null, booleans, arrays and objects.
Result<std::uint64_t> deserialize_string_or_number(const OrderedJson& value);

// An RFC 3339 date-time string ("T", "t" or one space between date and
// time; "Z", "z" or an offset of at most 23:59 with "+", "-" or U+2212).
Result<FileTime> deserialize_datetime_string(const OrderedJson& value);

// A JSON integer of seconds since 1970 (signed 64-bit).
Result<FileTime> deserialize_timestamp_seconds(const OrderedJson& value);

// A JSON string of seconds since 1970: optional sign, digits, optionally
// "." and 1 to 9 digits of fraction.
Result<FileTime> deserialize_timestamp_seconds_text(const OrderedJson& value);

// Seconds and nanoseconds (sign apart) as a time: out of range (before 1601,
// or past 2^63 - 1 ticks) fails.
Result<FileTime> filetime_from_signed_seconds(bool negative, std::uint64_t seconds, std::uint32_t nanos);

}  // namespace cloudapi::storages::api115_common
