// Strict JSON: a reader that refuses duplicate keys and trailing text (the
// DOM parser silently keeps the last duplicate), typed field readers that
// check kinds and ranges, and the writers used for files.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/core_error.hpp"

namespace cloudapi::kit {

using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value; keys keep their order. A syntax error, a duplicate
// key in any object, nesting deeper than 128 levels or anything but white
// space after the value fails with `kind` (JsonError by default) and the
// parser's text.
Result<OrderedJson> parse_strict_json(std::string_view text, ErrorKind kind = ErrorKind::JsonError);

// Two-space indentation, one member per line, keys in insertion order, no
// line break after the last brace; NaN and infinities are written as null.
// Fails (JsonError) on a text that is not valid UTF-8.
Result<std::string> dump_pretty_json(const OrderedJson& value);
// The same without any white space.
Result<std::string> dump_compact_json(const OrderedJson& value);

// ---- typed readers -------------------------------------------------------
// T is bool, an integer type, a floating-point type, std::string,
// OrderedJson (any value) or std::vector of one of these. An integer type
// takes only integer literals within its range (1.5 and 1.0 are refused); a
// floating-point type takes any number. Errors carry `kind` and a text naming
// the field; a text value never shows in an error.

namespace json_detail {

template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};

std::string kind_of(const OrderedJson& value);
CoreError wrong_kind(ErrorKind kind, std::string_view what, std::string_view expected,
                     const OrderedJson& value);
CoreError out_of_range(ErrorKind kind, std::string_view what, std::string_view min,
                       std::string_view max, const OrderedJson& value);
std::string element_name(std::string_view what, std::size_t index);

// The integer a JSON integer literal holds, if it fits the result type.
std::optional<std::int64_t> as_signed(const OrderedJson& value);
std::optional<std::uint64_t> as_unsigned(const OrderedJson& value);

}  // namespace json_detail

// Converts one value; `what` names it in the error text.
template <class T>
Result<T> read_value(const OrderedJson& value, std::string_view what,
                     ErrorKind kind = ErrorKind::JsonError) {
    using namespace json_detail;
    if constexpr (std::same_as<T, OrderedJson>) {
        return value;
    } else if constexpr (std::same_as<T, bool>) {
        if (!value.is_boolean()) {
            return fail(wrong_kind(kind, what, "a boolean", value));
        }
        return value.get<bool>();
    } else if constexpr (std::same_as<T, std::string>) {
        if (!value.is_string()) {
            return fail(wrong_kind(kind, what, "a string", value));
        }
        return value.get_ref<const std::string&>();
    } else if constexpr (std::floating_point<T>) {
        if (!value.is_number()) {
            return fail(wrong_kind(kind, what, "a number", value));
        }
        return value.get<T>();
    } else if constexpr (std::integral<T>) {
        if (!value.is_number_integer()) {
            return fail(wrong_kind(kind, what, "an integer", value));
        }
        constexpr T lo = std::numeric_limits<T>::min();
        constexpr T hi = std::numeric_limits<T>::max();
        if constexpr (std::is_signed_v<T>) {
            if (auto n = as_signed(value); n && *n >= lo && *n <= hi) {
                return static_cast<T>(*n);
            }
        } else {
            if (auto n = as_unsigned(value); n && *n <= hi) {
                return static_cast<T>(*n);
            }
        }
        return fail(out_of_range(kind, what, std::to_string(lo), std::to_string(hi), value));
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array()) {
            return fail(wrong_kind(kind, what, "an array", value));
        }
        T out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = read_value<typename T::value_type>(value[i], element_name(what, i), kind);
            if (!item) {
                return fail(std::move(item.error()));
            }
            out.push_back(std::move(*item));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "read_value: unsupported type");
    }
}

// The member `key` of a record. A record is an object, or an array holding
// its fields in declaration order (then `index` picks the field). Returns
// nullptr when the field is missing; null counts as missing.
const OrderedJson* record_field(const OrderedJson& record, std::string_view key,
                                std::size_t index = static_cast<std::size_t>(-1));

// Fails unless `value` is an object (or, with `allow_array`, an array).
VoidResult expect_record(const OrderedJson& value, std::string_view what, bool allow_array = false,
                         ErrorKind kind = ErrorKind::JsonError);

// A field that may be missing or null.
template <class T>
Result<std::optional<T>> read_optional(const OrderedJson& record, std::string_view key,
                                       ErrorKind kind = ErrorKind::JsonError,
                                       std::size_t index = static_cast<std::size_t>(-1)) {
    const OrderedJson* field = record_field(record, key, index);
    if (!field) {
        return std::optional<T>();
    }
    auto value = read_value<T>(*field, key, kind);
    if (!value) {
        return fail(std::move(value.error()));
    }
    return std::optional<T>(std::move(*value));
}

// A field that must be present and not null.
template <class T>
Result<T> read_required(const OrderedJson& record, std::string_view key,
                        ErrorKind kind = ErrorKind::JsonError,
                        std::size_t index = static_cast<std::size_t>(-1)) {
    const OrderedJson* field = record_field(record, key, index);
    if (!field) {
        return fail(make_error(kind, "missing field " + std::string(key)));
    }
    return read_value<T>(*field, key, kind);
}

// A field that falls back to `fallback` when missing or null.
template <class T>
Result<T> read_or(const OrderedJson& record, std::string_view key, T fallback,
                  ErrorKind kind = ErrorKind::JsonError,
                  std::size_t index = static_cast<std::size_t>(-1)) {
    auto value = read_optional<T>(record, key, kind, index);
    if (!value) {
        return fail(std::move(value.error()));
    }
    return value->has_value() ? std::move(**value) : std::move(fallback);
}

}  // namespace cloudapi::kit
