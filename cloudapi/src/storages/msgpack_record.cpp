/*
 * Decodes one MessagePack record into a list of field values, with one slot for each row of a
 * RecordSpec. decode_record reads the outermost head and goes on to read_array or read_map, which
 * take a head for each element and give it to read_field for checking and conversion. They share
 * one Reader, which holds the read position and the nesting budget. Reading a head leaves its
 * payload or elements unread, so whoever takes a head has to consume what follows before asking
 * for the next. The first failure ends the decoding, and no values are returned.
 */
#include "storages/msgpack_record.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kit/utf8.hpp"

namespace cloudapi::storages {

using kit::CoreError;
using kit::Result;
using kit::VoidResult;
using kit::is_valid_utf8;
using kit::message_pack_error;

namespace {

// One value's head: the marker with what follows it up to the payload.
// Strings, byte strings and extension values carry their payload length,
// arrays and maps their element count.
struct Head {
    // The type describes the value, not its encoding: a non-negative number is UInt even when it
    // was stored in a signed form, so NegInt always means below zero.
    enum class Type : std::uint8_t { Nil, Bool, UInt, NegInt, Float, Str, Bin, Array, Map, Ext };
    Type type = Type::Nil;
    // Kept beside the type because failure texts name the encoding and map keys are judged by it.
    // The defaults together describe a nil.
    std::uint8_t marker = 0xc0;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0.0;
    std::uint64_t length = 0;
};

CoreError decode_error(std::string text) { return message_pack_error(text); }

// The checks for the marker ranges come first and leave only 0xc0 to 0xdf, which are the 32
// entries of the table. For example, 0x92 gives FixArray(2), 0xe0 gives FixNeg(-32), and 0xd9 is
// entry 25, Str8.
std::string marker_name(std::uint8_t m) {
    if (m <= 0x7f) return fmt::format("FixPos({})", m);
    if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
    if ((m & 0xf0) == 0x80) return fmt::format("FixMap({})", m & 0x0f);
    if ((m & 0xf0) == 0x90) return fmt::format("FixArray({})", m & 0x0f);
    if ((m & 0xe0) == 0xa0) return fmt::format("FixStr({})", m & 0x1f);
    static constexpr const char* kNames[] = {
        "Null",   "Reserved", "False",   "True",    "Bin8",    "Bin16",   "Bin32",   "Ext8",
        "Ext16",  "Ext32",    "F32",     "F64",     "U8",      "U16",     "U32",     "U64",
        "I8",     "I16",      "I32",     "I64",     "FixExt1", "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",   "Str16",   "Str32",   "Array16", "Array32", "Map16",   "Map32",
    };
    return kNames[m - 0xc0];
}

// A float as serde shows it: always with a decimal point when finite.
std::string float_text(double value) {
    // A whole number such as 3 may be formatted without a point and becomes "3.0"; "1e+30" has an
    // exponent and stays, as do "inf" and "nan".
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// What was found, in the wording of the failure texts. A string's content
// is left out: it may be a token.
std::string unexpected(const Head& head) {
    switch (head.type) {
        case Head::Type::Nil:
            return "unit value";
        case Head::Type::Bool:
            return fmt::format("boolean `{}`", head.boolean);
        case Head::Type::UInt:
            return fmt::format("integer `{}`", head.uint);
        case Head::Type::NegInt:
            return fmt::format("integer `{}`", head.sint);
        case Head::Type::Float:
            return fmt::format("floating point `{}`", float_text(head.real));
        case Head::Type::Str:
            return "string";
        case Head::Type::Bin:
            return "byte array";
        case Head::Type::Array:
            return "sequence";
        case Head::Type::Map:
            return "map";
        case Head::Type::Ext:
            break;
    }
    return "newtype struct";
}

// For a value of the wrong kind. A nil in a number field gives "invalid type: unit value, expected
// u64".
std::unexpected<CoreError> invalid_type(const Head& head, std::string_view expected) {
    return std::unexpected(
        decode_error(fmt::format("invalid type: {}, expected {}", unexpected(head), expected)));
}

// For a value of a fitting kind that is out of range or malformed. A -1 in a number field gives
// "invalid value: integer `-1`, expected u64".
std::unexpected<CoreError> invalid_value(const Head& head, std::string_view expected) {
    return std::unexpected(
        decode_error(fmt::format("invalid value: {}, expected {}", unexpected(head), expected)));
}

Head uint_head(std::uint64_t value, std::uint8_t marker) {
    Head h;
    h.type = Head::Type::UInt;
    h.marker = marker;
    h.uint = value;
    return h;
}

// A forward-only cursor over the input, which it does not own. Each advance is checked against the
// end first, so pos_ never passes bytes_.size() and the remaining size cannot wrap below zero.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Takes the marker and the fixed-width bytes that belong to it. Nil, booleans and numbers are
    // then complete; for the other types the position is at the payload or the first element.
    Result<Head> head() {
        if (pos_ == bytes_.size()) {
            return std::unexpected(
                decode_error("IO error while reading marker: failed to fill whole buffer"));
        }
        const std::uint8_t m = bytes_[pos_++];
        Head h;
        h.marker = m;
        if (m <= 0x7f) return uint_head(m, m);
        // The marker byte is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
        if (m >= 0xe0) return signed_head(h, static_cast<std::int8_t>(m));
        if ((m & 0xf0) == 0x80) return sized(h, Head::Type::Map, m & 0x0f);
        if ((m & 0xf0) == 0x90) return sized(h, Head::Type::Array, m & 0x0f);
        if ((m & 0xe0) == 0xa0) return sized(h, Head::Type::Str, m & 0x1f);
        switch (m) {
            case 0xc0:
                return h;
            case 0xc1:
                return std::unexpected(decode_error("wrong msgpack marker Reserved"));
            case 0xc2:
            case 0xc3:
                h.type = Head::Type::Bool;
                h.boolean = m == 0xc3;
                return h;
            case 0xc4:
            case 0xc5:
            case 0xc6:
                // The width of the length field doubles with each marker: 0xc4 has 1 byte, 0xc5
                // has 2 and 0xc6 has 4. The cases below that shift by a marker difference work the
                // same way.
                return length_head(h, Head::Type::Bin, std::size_t{1} << (m - 0xc4));
            case 0xc7:
            case 0xc8:
            case 0xc9:
                return ext_head(h, std::size_t{1} << (m - 0xc7), std::nullopt);
            case 0xca:
            case 0xcb: {
                auto bits = number(m == 0xca ? 4 : 8);
                if (!bits) return std::unexpected(bits.error());
                h.type = Head::Type::Float;
                // A 32-bit float is widened to double here, so a failure text shows the widened
                // value, with more digits for one like 0.1.
                h.real = m == 0xca ? std::bit_cast<float>(static_cast<std::uint32_t>(*bits))
                                   : std::bit_cast<double>(*bits);
                return h;
            }
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf: {
                auto value = number(std::size_t{1} << (m - 0xcc));
                if (!value) return std::unexpected(value.error());
                return uint_head(*value, m);
            }
            case 0xd0:
            case 0xd1:
            case 0xd2:
            case 0xd3: {
                const std::size_t width = std::size_t{1} << (m - 0xd0);
                auto value = number(width);
                if (!value) return std::unexpected(value.error());
                // Moves the value's sign bit up to bit 63, so that the arithmetic shift back down
                // fills with it. For an 8-bit 0xfe the shift is 56 and the result is -2; for 64
                // bits it is 0.
                const unsigned shift = static_cast<unsigned>(64 - 8 * width);
                const auto v = static_cast<std::int64_t>(*value << shift) >> shift;
                if (v < 0) return signed_head(h, v);
                // Keeps the signed marker, by which field_of_key later refuses such a number as a
                // key.
                return uint_head(static_cast<std::uint64_t>(v), m);
            }
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8:
                // Here the marker gives the payload length itself, from 1 byte for 0xd4 to 16 for
                // 0xd8, and no length field is read.
                return ext_head(h, 0, std::uint64_t{1} << (m - 0xd4));
            case 0xd9:
            case 0xda:
            case 0xdb:
                return length_head(h, Head::Type::Str, std::size_t{1} << (m - 0xd9));
            case 0xdc:
            case 0xdd:
                return length_head(h, Head::Type::Array, m == 0xdc ? 2 : 4);
            default:
                // Only 0xde and 0xdf are left for this branch, with a 2-byte and a 4-byte count.
                return length_head(h, Head::Type::Map, m == 0xde ? 2 : 4);
        }
    }

    // The payload of a string, byte string or extension value.
    Result<std::string_view> payload(std::uint64_t length) {
        // Compares with what is left instead of adding length to pos_, since a sum could overflow.
        // The returned view points into the input and lasts only as long as it does.
        if (bytes_.size() - pos_ < length) {
            return std::unexpected(
                decode_error("IO error while reading data: unexpected end of file"));
        }
        std::string_view out(reinterpret_cast<const char*>(bytes_.data() + pos_),
                             static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return out;
    }

    // One level of nesting; refused when only one unit is left.
    VoidResult enter() {
        // A budget of N therefore allows N - 1 open levels. Paths that fail do not call leave,
        // which does no harm because the reader is not used after a failure.
        if (budget_ <= 1) return std::unexpected(decode_error("depth limit exceeded"));
        --budget_;
        return {};
    }
    void leave() { ++budget_; }

    // Reads and drops the rest of a value whose head was read.
    VoidResult skip(const Head& h) {
        switch (h.type) {
            case Head::Type::Str:
            case Head::Type::Bin: {
                auto data = payload(h.length);
                if (!data) return std::unexpected(data.error());
                return {};
            }
            case Head::Type::Ext: {
                // An extension value counts as a level too, although nothing is nested in it, so
                // one at the limit is refused.
                if (auto entered = enter(); !entered) return entered;
                auto data = payload(h.length);
                if (!data) return std::unexpected(data.error());
                leave();
                return {};
            }
            case Head::Type::Array:
            case Head::Type::Map: {
                if (auto entered = enter(); !entered) return entered;
                // A map entry is two values, and keys of any type pass here. Counts have at most
                // 32 bits, so doubling cannot overflow.
                const std::uint64_t items = h.type == Head::Type::Map ? h.length * 2 : h.length;
                for (std::uint64_t i = 0; i < items; ++i) {
                    // Each item takes at least one byte, so a count larger than the input ends
                    // here with a read failure. The recursion is bounded by the nesting budget.
                    auto inner = head();
                    if (!inner) return std::unexpected(inner.error());
                    if (auto skipped = skip(*inner); !skipped) return skipped;
                }
                leave();
                return {};
            }
            default:
                // The head already took the whole value.
                return {};
        }
    }

private:
    Result<std::uint64_t> number(std::size_t width) {
        if (bytes_.size() - pos_ < width) {
            return std::unexpected(
                decode_error("IO error while reading data: failed to fill whole buffer"));
        }
        std::uint64_t value = 0;
        // MessagePack numbers are big-endian: the bytes 01 02 give 1 * 256 + 2 = 258.
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[pos_++];
        return value;
    }

    static Head signed_head(Head h, std::int64_t value) {
        h.type = Head::Type::NegInt;
        h.sint = value;
        return h;
    }

    static Head sized(Head h, Head::Type type, std::uint64_t length) {
        h.type = type;
        h.length = length;
        return h;
    }

    Result<Head> length_head(Head h, Head::Type type, std::size_t width) {
        auto length = number(width);
        if (!length) return std::unexpected(length.error());
        return sized(h, type, *length);
    }

    // Extension values: the length (unless fixed), then the type byte.
    Result<Head> ext_head(Head h, std::size_t width, std::optional<std::uint64_t> fixed) {
        std::uint64_t length = 0;
        if (fixed) {
            length = *fixed;
        } else {
            auto read = number(width);
            if (!read) return std::unexpected(read.error());
            length = *read;
        }
        // The type byte is read and dropped, but it has to be taken here: the length does not
        // count it, and the payload starts after it.
        auto type = number(1);
        if (!type) return std::unexpected(type.error());
        return sized(h, Head::Type::Ext, length);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t budget_ = kMaxNesting;
};

// Used for number fields that hold a string, bin, array, map or extension value; these are
// reported by their encoding, such as "Str8", and not as an invalid type.
std::unexpected<CoreError> wrong_marker(const Head& h) {
    return std::unexpected(decode_error("wrong msgpack marker " + marker_name(h.marker)));
}

// Accepts a bin as well as a string if its bytes are valid UTF-8. For a string of "ab" followed by
// 0xff, the prefix shrinks from 3 to 2 bytes before it is valid, and the text reports index 2. A
// bin with the same bytes is reported as an invalid value without an index.
Result<FieldValue> read_text(Reader& reader, const Head& h) {
    auto data = reader.payload(h.length);
    if (!data) return std::unexpected(data.error());
    if (!is_valid_utf8(*data)) {
        if (h.type == Head::Type::Bin) return invalid_value(h, "a string");
        // The longest valid prefix ends where the fault begins.
        std::size_t valid = data->size();
        while (valid > 0 && !is_valid_utf8(data->substr(0, valid))) --valid;
        return std::unexpected(decode_error(fmt::format(
            "string found to be invalid utf8: invalid utf-8 sequence from index {}", valid)));
    }
    return FieldValue(std::string(*data));
}

// Takes either a bin or an array with one integer for each byte. A string is refused, even though
// read_text accepts a bin for text.
Result<FieldValue> read_byte_string(Reader& reader, const Head& h) {
    if (h.type == Head::Type::Bin) {
        auto data = reader.payload(h.length);
        if (!data) return std::unexpected(data.error());
        return FieldValue(std::vector<std::uint8_t>(data->begin(), data->end()));
    }
    if (h.type != Head::Type::Array) return invalid_type(h, "a sequence");
    if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
    // Grows with the elements really read. h.length is only the record's claim, up to 4294967295,
    // and reserving that much could exhaust memory on a few bytes of input.
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t i = 0; i < h.length; ++i) {
        auto element = reader.head();
        if (!element) return std::unexpected(element.error());
        // Integers outside 0 to 255, such as 256 or -1, are invalid values; anything that is not
        // an integer is an invalid type.
        if (element->type == Head::Type::UInt && element->uint <= 255) {
            bytes.push_back(static_cast<std::uint8_t>(element->uint));
        } else if (element->type == Head::Type::UInt || element->type == Head::Type::NegInt) {
            return invalid_value(*element, "u8");
        } else {
            return invalid_type(*element, "u8");
        }
    }
    reader.leave();
    return FieldValue(std::move(bytes));
}

// Reads one field's value after its head.
Result<FieldValue> read_field(Reader& reader, const Head& h, const FieldSpec& field) {
    switch (field.kind) {
        case FieldKind::OptionalText:
            // Nil is accepted only for this kind; every other value is held to the rules of Text.
            if (h.type == Head::Type::Nil) return FieldValue(Nil{});
            [[fallthrough]];
        case FieldKind::Text:
            if (h.type == Head::Type::Str || h.type == Head::Type::Bin) return read_text(reader, h);
            return invalid_type(h, "a string");
        case FieldKind::Number:
            switch (h.type) {
                case Head::Type::UInt:
                    // Includes non-negative numbers stored in a signed form, which head() has
                    // turned into UInt. A float is refused even when it is whole.
                    return FieldValue(h.uint);
                case Head::Type::NegInt:
                    return invalid_value(h, "u64");
                case Head::Type::Nil:
                case Head::Type::Bool:
                case Head::Type::Float:
                    return invalid_type(h, "u64");
                default:
                    return wrong_marker(h);
            }
        case FieldKind::ByteString:
            return read_byte_string(reader, h);
    }
    // Reached only by a kind that has no case above.
    return invalid_type(h, "a string");
}

// The position is that of the first field that could not be filled, which may be larger than the
// number of elements in the record.
std::unexpected<CoreError> invalid_length(const RecordSpec& spec, std::size_t position) {
    const std::size_t n = spec.fields.size();
    return std::unexpected(decode_error(
        fmt::format("invalid length {}, expected struct {} with {} element{}", position,
                    spec.struct_name, n, n == 1 ? "" : "s")));
}

// The array form; `bin` holds the elements when the record came as a bin.
Result<std::vector<FieldValue>> read_array(Reader& reader, const RecordSpec& spec,
                                           std::uint64_t count,
                                           std::optional<std::string_view> bin) {
    std::vector<FieldValue> values(spec.fields.size());
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const FieldSpec& field = spec.fields[i];
        if (i >= count) {
            // An Optional field fails here as well as a Required one; only Default fields may be
            // cut off the end of an array. In a map an Optional field may be left out.
            if (field.missing != Missing::Default) return invalid_length(spec, i);
            continue;
        }
        // Each byte of a bin stands for one unsigned integer element, so only Number fields can be
        // filled this way; a text field fails with "invalid type: integer `5`, expected a string"
        // for a byte of 5.
        Result<Head> h = bin ? Result<Head>(uint_head(static_cast<std::uint8_t>((*bin)[i]), 0))
                             : reader.head();
        if (!h) return std::unexpected(h.error());
        auto value = read_field(reader, *h, field);
        if (!value) return std::unexpected(value.error());
        values[i] = std::move(*value);
    }
    // Checked after the fields, so a bad field is reported before a surplus. Extra elements are an
    // error here, unlike unlisted keys in a map.
    if (count > spec.fields.size()) {
        return std::unexpected(decode_error(
            fmt::format("array had incorrect length, expected {}", spec.fields.size())));
    }
    return values;
}

// The field a map key names: its position, none for an unlisted key.
Result<std::optional<std::size_t>> field_of_key(Reader& reader, const RecordSpec& spec,
                                                const Head& key) {
    if (key.type == Head::Type::Str || key.type == Head::Type::Bin) {
        auto name = reader.payload(key.length);
        if (!name) return std::unexpected(name.error());
        // Names are compared byte for byte, with no UTF-8 check, so a malformed name is just an
        // unlisted key.
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].name == *name) return i;
        }
        return std::nullopt;
    }
    // Only the unsigned encodings name a position; an int 8 holding 0 does not.
    const bool unsigned_encoding = key.marker <= 0x7f || (key.marker >= 0xcc && key.marker <= 0xcf);
    if (key.type == Head::Type::UInt && unsigned_encoding) {
        // Integer keys count from 0 in table order: 2 names the third field. One past the last
        // field is treated as unlisted, not as an error.
        if (key.uint < spec.fields.size()) return static_cast<std::size_t>(key.uint);
        return std::nullopt;
    }
    return invalid_type(key, "field identifier");
}

Result<std::vector<FieldValue>> read_map(Reader& reader, const RecordSpec& spec,
                                         std::uint64_t count) {
    std::vector<FieldValue> values(spec.fields.size());
    // Tracked apart from the values, as a slot alone need not show whether its key was present.
    std::vector<bool> seen(spec.fields.size(), false);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto key = reader.head();
        if (!key) return std::unexpected(key.error());
        auto index = field_of_key(reader, spec, *key);
        if (!index) return std::unexpected(index.error());
        // Caught before the value is read. A field given once by name and once by position counts
        // as a duplicate, while unlisted keys may repeat.
        if (*index && seen[**index]) {
            return std::unexpected(
                decode_error(fmt::format("duplicate field `{}`", spec.fields[**index].name)));
        }
        auto value_head = reader.head();
        if (!value_head) return std::unexpected(value_head.error());
        // The value of an unlisted key still has to be consumed in full, or its remains would be
        // taken for the next key.
        if (!*index) {
            if (auto skipped = reader.skip(*value_head); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        auto value = read_field(reader, *value_head, spec.fields[**index]);
        if (!value) return std::unexpected(value.error());
        values[**index] = std::move(*value);
        seen[**index] = true;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        // Only Required fields are enforced; the slots of the others keep their initial state,
        // which the caller has to interpret. The first missing one in table order is reported.
        if (!seen[i] && spec.fields[i].missing == Missing::Required) {
            return std::unexpected(
                decode_error(fmt::format("missing field `{}`", spec.fields[i].name)));
        }
    }
    return values;
}

}  // namespace

// The values come back in table order, whatever order a map had. Decoding stops at the end of the
// record, and bytes after it are not looked at.
Result<std::vector<FieldValue>> decode_record(const RecordSpec& spec,
                                              std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    auto h = reader.head();
    if (!h) return std::unexpected(h.error());
    switch (h->type) {
        case Head::Type::Array:
        case Head::Type::Map: {
            // The record itself uses one level of the budget. It is not given back, since the
            // reader ends with this call.
            if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
            if (h->type == Head::Type::Array) return read_array(reader, spec, h->length, std::nullopt);
            return read_map(reader, spec, h->length);
        }
        case Head::Type::Bin: {
            auto data = reader.payload(h->length);
            if (!data) return std::unexpected(data.error());
            // The payload is already taken from the reader, so its size is the element count and
            // read_array works on the view alone.
            return read_array(reader, spec, data->size(), *data);
        }
        default:
            return invalid_type(*h, fmt::format("struct {}", spec.struct_name));
    }
}

}  // namespace cloudapi::storages
