// The field-by-field reader behind the records' readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::expect_record;
using kit::fail;
using kit::make_error;
using kit::read_optional;
using kit::read_required;
using kit::record_field;

// Reads the fields of one record in declaration order; the first failure
// sticks and the rest are skipped.
class Fields {
public:
    // Keeps a reference to the record, which must outlive this reader. A failed check is stored as
    // the first error, so the reads after it do nothing and finish() reports it.
    explicit Fields(const OrderedJson& record) : record_(record) {
        if (auto checked = expect_record(record, "record", true); !checked) error_ = checked.error();
    }

    template <class T>
    T required(std::string_view key) {
        // The index advances even after an error. It is the field's position when the record is an
        // array, so calls must follow the declaration order: in [1, 2] the second call reads 2,
        // whatever its key.
        const std::size_t index = next_++;
        if (error_) return T{};
        auto value = read_required<T>(record_, key, ErrorKind::JsonError, index);
        if (!value) {
            error_ = value.error();
            // A placeholder that lets the caller go on filling its record; finish() keeps that
            // record from getting out.
            return T{};
        }
        return std::move(*value);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) {
        // An empty result can mean an absent field or an earlier error; finish() tells the two
        // apart.
        const std::size_t index = next_++;
        if (error_) return std::nullopt;
        auto value = read_optional<T>(record_, key, ErrorKind::JsonError, index);
        if (!value) {
            error_ = value.error();
            return std::nullopt;
        }
        return std::move(*value);
    }

    // To be called once, after the last read: it moves the stored error out, or hands the filled
    // record back.
    template <class T>
    Result<T> finish(T record) {
        if (error_) return fail(std::move(*error_));
        return record;
    }

    const OrderedJson& raw() const { return record_; }
    std::size_t take_index() { return next_++; }
    void set_error(CoreError error) {
        // Keeps the first error, so a later one cannot hide the cause.
        if (!error_) error_ = std::move(error);
    }
    bool failed() const { return error_.has_value(); }

private:
    const OrderedJson& record_;
    std::size_t next_ = 0;
    std::optional<CoreError> error_;
};

// Whether the record holds the field at all (null included).
inline bool key_present(const OrderedJson& record, std::string_view key, std::size_t index) {
    // Objects are looked up by name and arrays by position: an array of two holds index 1 but not
    // 2.
    if (record.is_object()) return record.contains(std::string(key));
    if (record.is_array()) return index < record.size();
    return false;
}

// A list field: each element read with read_record<T>; null reads as an
// empty list when `null_is_empty`, else as missing.
template <class T>
Result<T> read_record(const OrderedJson& value);

// An empty optional means an absent list or a failure, which is kept in f. read_record has no
// general definition here, so each T needs its own.
template <class T>
std::optional<std::vector<T>> read_list(Fields& f, std::string_view key, bool required, bool null_is_empty = false) {
    const std::size_t index = f.take_index();
    if (f.failed()) return std::nullopt;
    const OrderedJson* list = record_field(f.raw(), key, index);
    if (!list) {
        // A null pointer covers both null and absent, so key_present() separates them. With
        // null_is_empty set, a null field gives an empty list, while an absent one is an error if
        // required and an empty optional if not.
        if (null_is_empty && key_present(f.raw(), key, index)) return std::vector<T>{};
        if (required) f.set_error(make_error(ErrorKind::JsonError, "missing field " + std::string(key)));
        return std::nullopt;
    }
    if (!list->is_array()) {
        f.set_error(make_error(ErrorKind::JsonError, std::string(key) + " is not an array"));
        return std::nullopt;
    }
    std::vector<T> out;
    out.reserve(list->size());
    for (const auto& element : *list) {
        auto record = read_record<T>(element);
        if (!record) {
            // One bad element fails the whole list; the elements read before it are discarded.
            f.set_error(record.error());
            return std::nullopt;
        }
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace cloudapi::storages::aliyundrive_open
