// The reading rules every 115 reply record follows: a record is an object
// whose members are found by exact name (others skipped), or an array that
// holds every member's value in declaration order, no more and no fewer; an
// absent or null member is "none". Duplicate keys and text after the value
// are refused earlier, by parse_strict_json. Failures carry JsonError and a
// short text; the reply readers replace them with InvalidJsonString and an
// excerpt of the reply text (redacted and cut, as every reply quoted in an
// error).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/redact.hpp"
#include "kit/strict_json.hpp"

// Reads one member into `target`, or leaves the enclosing reader with the
// member's failure.
#define TV_READ_MEMBER(target, expr)                                \
    do {                                                            \
        auto tv_member_ = (expr);                                   \
        if (!tv_member_) return ::cloudapi::kit::fail(std::move(tv_member_.error())); \
        target = std::move(*tv_member_);                            \
    } while (0)

namespace cloudapi::storages::api115_common {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;
using kit::read_value;
using kit::reply_excerpt;

class RecordReader {
public:
    // Fails unless `value` is an object, or an array of exactly as many
    // values as `fields` names.
    static Result<RecordReader> open(const OrderedJson& value, std::initializer_list<std::string_view> fields,
                                     std::string_view what);

    // The member, or nullptr when it is absent or null.
    const OrderedJson* get(std::string_view key) const;

    template <class T>
    Result<T> required(std::string_view key) const {
        const OrderedJson* field = get(key);
        if (!field) return fail(missing(key));
        return read_value<T>(*field, key);
    }

    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const OrderedJson* field = get(key);
        if (!field) return std::optional<T>();
        auto value = read_value<T>(*field, key);
        if (!value) return fail(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }

    // With a reader of one JSON value (Result<T>(const OrderedJson&)).
    template <class Reader>
    auto required_with(std::string_view key, Reader reader) const -> decltype(reader(std::declval<const OrderedJson&>())) {
        const OrderedJson* field = get(key);
        if (!field) return fail(missing(key));
        return reader(*field);
    }

    template <class Reader>
    auto optional_with(std::string_view key, Reader reader) const
        -> Result<std::optional<typename decltype(reader(std::declval<const OrderedJson&>()))::value_type>> {
        using T = typename decltype(reader(std::declval<const OrderedJson&>()))::value_type;
        const OrderedJson* field = get(key);
        if (!field) return std::optional<T>();
        auto value = reader(*field);
        if (!value) return fail(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }

private:
    RecordReader(const OrderedJson& value, std::vector<std::string_view> fields)
        : value_(&value), fields_(std::move(fields)) {}
    static CoreError missing(std::string_view key);

    const OrderedJson* value_;
    std::vector<std::string_view> fields_;
};

// An array whose every element `reader` reads; any failure fails the whole.
template <class Reader>
auto read_array_of(const OrderedJson& value, std::string_view what, Reader reader)
    -> Result<std::vector<typename decltype(reader(std::declval<const OrderedJson&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const OrderedJson&>()))::value_type;
    if (!value.is_array())
        return fail(make_error(ErrorKind::JsonError, std::string(what).append(": expected an array")));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto item = reader(element);
        if (!item) return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Parses `text` strictly and reads it with `reader`; every failure becomes
// InvalidJsonString carrying the text's excerpt.
template <class Reader>
auto read_reply_text(std::string_view text, Reader reader) -> decltype(reader(std::declval<const OrderedJson&>())) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return fail(ErrorKind::InvalidJsonString, reply_excerpt(text));
    auto record = reader(*parsed);
    if (!record) return fail(ErrorKind::InvalidJsonString, reply_excerpt(text));
    return record;
}

}  // namespace cloudapi::storages::api115_common
