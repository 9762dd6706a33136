// Strict reading of TOML files into records, shared by every TOML file the
// service reads, and the quoting used when writing them.
//
// Keys are matched exactly, unknown keys are left to the caller to ignore, a
// value of the wrong kind or out of its field's range fails. Every failure is
// a TomlDeserialze error whose text reads
//   TOML parse error at line L, column C
//     |
//   L | <the line>
//     |   ^^^
//   <message>
// where the message is "missing field `key`", "invalid type: <found>,
// expected <wanted>", "invalid value: <found>, expected <wanted>" or
// "invalid length <n>, expected <wanted>", or the syntax error's own text.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <toml.hpp>

#include "kit/core_error.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::Result;
using kit::VoidResult;
using kit::fail;

// Parses a whole TOML document. A key given twice in one table is a syntax error.
Result<toml::value> parse_toml_document(std::string_view text);

// The error texts, located at `at`.
CoreError toml_missing_field(const toml::value& at, std::string_view key);
CoreError toml_invalid_type(const toml::value& found, std::string_view expected);
CoreError toml_invalid_value(const toml::value& found, std::string_view expected);
CoreError toml_invalid_length(const toml::value& found, std::size_t length,
                              std::string_view expected);

// The member `key` of `table` (which must be a table), or nullptr when it is missing.
const toml::value* toml_member(const toml::value& table, std::string_view key);

// Typed readers. `expected` names the record ("struct WebConfig").
VoidResult toml_expect_table(const toml::value& value, std::string_view expected);
Result<std::string> toml_read_string(const toml::value& value);
Result<bool> toml_read_bool(const toml::value& value);
// A TOML integer (never a float) within T's range; `type_name` is "u16", "u32", ….
Result<std::int64_t> toml_read_integer_in(const toml::value& value, std::int64_t min,
                                          std::int64_t max, std::string_view type_name);

template <std::unsigned_integral T>
Result<T> toml_read_unsigned(const toml::value& value, std::string_view type_name) {
    auto n = toml_read_integer_in(value, 0,
                                  static_cast<std::int64_t>(std::numeric_limits<T>::max()),
                                  type_name);
    if (!n) {
        return fail(std::move(n.error()));
    }
    return static_cast<T>(*n);
}

// A TOML basic string: '"' and '\' escaped, \b \t \n \f \r, other control
// characters as \uXXXX; everything else as it is. Fails (TomlSerialze) on
// text that is not valid UTF-8, which TOML cannot hold.
Result<std::string> toml_quoted(std::string_view text);

}  // namespace cloudapi::settings
