// The MessagePack form of saved login records. A record is written as an
// array of its fields in declaration order; it is read from that array form
// or from a map keyed by field name or field position. This reader walks the
// bytes itself: general MessagePack readers refuse integer map keys, which
// the map form allows.
//
// Failures carry the reader's text in the kind MessagePackError. The texts
// never show the content of a string, since login records hold tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_error.hpp"

namespace cloudapi::api {

enum class FieldKind : std::uint8_t {
    Text,          // a string
    OptionalText,  // a string or nil
    UInt64,        // a non-negative integer
};

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    // A map that lacks a required field fails with "missing field".
    bool required;
};

struct RecordSpec {
    // "LoginInfo", "LoginInfoOld".
    std::string_view struct_name;
    std::span<const FieldSpec> fields;
    // The fewest elements the array form may have; the missing trailing
    // fields are absent.
    std::size_t min_array_length;
};

// A field as read: absent, nil (an optional text without a value), a text
// or an integer.
struct Nil {
    bool operator==(const Nil&) const = default;
};
using FieldValue = std::variant<std::monostate, Nil, std::string, std::uint64_t>;

// The fields of one record, in declaration order. Anything after the record
// fails, as does nesting deeper than kMaxNesting levels.
Result<std::vector<FieldValue>> decode_record(const RecordSpec& spec,
                                              std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kMaxNesting = 1024;

// A text of a decoded field that may be absent.
std::optional<std::string> take_text(FieldValue& value);

}  // namespace cloudapi::api
