// The MessagePack form of saved login records. A record is the first
// MessagePack value of the bytes (anything after it is ignored) and comes as
// an array of its fields by position, as a map keyed by field name or field
// position, or as a bin read like an array of its bytes. This reader walks
// the bytes itself: general MessagePack readers refuse integer map keys,
// which the map form allows, and their failure texts are not the ones saved
// records are judged by.
//
// Failures carry the reader's text in the kind MessagePackError. The texts
// never show the content of a string, since login records hold tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages {

using kit::Result;

enum class FieldKind : std::uint8_t {
    Text,          // str, or bin holding UTF-8
    OptionalText,  // nil or a text
    Number,        // a non-negative integer of any width
    ByteString,    // bin, or an array of numbers up to 255
};

enum class Missing : std::uint8_t {
    // The record fails without the field.
    Required,
    // A map may leave the field out (absent); an array must hold it (nil
    // stands for absent there).
    Optional,
    // The field takes its default (the caller's to apply).
    Default,
};

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    Missing missing;
};

struct RecordSpec {
    // "LoginInfo", "LoginInfoOld".
    std::string_view struct_name;
    std::span<const FieldSpec> fields;
};

// A field as read: missing (absent or left to its default), nil, a text,
// a number or a byte string.
struct Nil {
    bool operator==(const Nil&) const = default;
};
using FieldValue =
    std::variant<std::monostate, Nil, std::string, std::uint64_t, std::vector<std::uint8_t>>;

// The fields of one record, in table order.
Result<std::vector<FieldValue>> decode_record(const RecordSpec& spec,
                                              std::span<const std::uint8_t> bytes);

// The nesting budget of one reading: the record's own array or map is the
// first level, and a container at this level fails.
inline constexpr std::size_t kMaxNesting = 1024;

}  // namespace cloudapi::storages
