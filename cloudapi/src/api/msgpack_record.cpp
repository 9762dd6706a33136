/*
 * Decodes one MessagePack record into field values ordered as in its RecordSpec. decode_record
 * reads the outermost head, then read_array or read_map consumes the elements from the same
 * Reader, whose position only moves forward. Each step reads a head first and decides from its
 * type whether to convert the value, skip it or fail. Strings stay views into the input until
 * read_field copies them, so the input must outlive the decoding. The first failure ends the
 * decoding, and no partial record is returned.
 */
#include "api/msgpack_record.hpp"

#include <bit>
#include <utility>

#include <fmt/format.h>

#include "entry/names.hpp"

namespace cloudapi::api {

namespace {

// One MessagePack value's head. Strings and byte strings carry their bytes;
// arrays and maps carry their element count (the elements follow).
struct Head {
    enum class Type : std::uint8_t { Nil, Bool, UInt, NegInt, Float, Str, Bin, Array, Map, Ext };
    Type type = Type::Nil;
    bool boolean = false;
    // Non-negative integers land here whatever encoding they came in; sint is set just for values
    // below zero.
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0.0;
    std::string_view bytes;
    std::uint32_t count = 0;
};

CoreError decode_error(std::string text) { return message_pack_error(text); }

// serde's wording of what was found.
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
            return fmt::format("floating point `{}`", head.real);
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
    return "extension value";
}

CoreError invalid_type(const Head& head, std::string_view expected) {
    return decode_error(fmt::format("invalid type: {}, expected {}", unexpected(head), expected));
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ == bytes_.size(); }

    // Reads one marker byte and what belongs to it: the value, the string bytes or the element
    // count. The elements of an array or map are still unread afterwards, so the caller must read
    // or skip them before the next sibling.
    Result<Head> head() {
        auto marker = take(1);
        if (!marker) return std::unexpected(marker.error());
        const std::uint8_t m = static_cast<std::uint8_t>((*marker)[0]);
        Head h;
        // The ranges that pack a value or length into the marker itself are tested first. 0x05 is
        // the integer 5, 0xff is -1, 0x82 a map of 2 pairs, 0x93 an array of 3 and 0xa5 a string
        // of 5 bytes. Markers from 0xc0 to 0xdf are left for the switch.
        if (m <= 0x7f) return unsigned_head(m);
        if (m >= 0xe0) return signed_head(static_cast<std::int8_t>(m));
        if ((m & 0xf0) == 0x80) return container(Head::Type::Map, m & 0x0f);
        if ((m & 0xf0) == 0x90) return container(Head::Type::Array, m & 0x0f);
        if ((m & 0xe0) == 0xa0) return bytes_head(Head::Type::Str, m & 0x1f);
        switch (m) {
            case 0xc0:
                return h;
            case 0xc2:
            case 0xc3:
                h.type = Head::Type::Bool;
                h.boolean = m == 0xc3;
                return h;
            case 0xc4:
                return sized_bytes(Head::Type::Bin, 1);
            case 0xc5:
                return sized_bytes(Head::Type::Bin, 2);
            case 0xc6:
                return sized_bytes(Head::Type::Bin, 4);
            case 0xc7:
                return ext(1);
            case 0xc8:
                return ext(2);
            case 0xc9:
                return ext(4);
            case 0xca: {
                auto bits = number(4);
                if (!bits) return std::unexpected(bits.error());
                h.type = Head::Type::Float;
                h.real = std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
                return h;
            }
            case 0xcb: {
                auto bits = number(8);
                if (!bits) return std::unexpected(bits.error());
                h.type = Head::Type::Float;
                h.real = std::bit_cast<double>(*bits);
                return h;
            }
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf: {
                auto value = number(std::size_t{1} << (m - 0xcc));
                if (!value) return std::unexpected(value.error());
                return unsigned_head(*value);
            }
            case 0xd0:
            case 0xd1:
            case 0xd2:
            case 0xd3: {
                const std::size_t width = std::size_t{1} << (m - 0xd0);
                auto value = number(width);
                if (!value) return std::unexpected(value.error());
                // Sign-extend from the width read.
                const unsigned shift = static_cast<unsigned>(64 - 8 * width);
                // For the bytes ff 38 the width is 2 and the shift 48: 0xff38 moves to the top,
                // its high bit becomes the sign, and the arithmetic shift back gives -200.
                const auto v = static_cast<std::int64_t>(*value << shift) >> shift;
                // A non-negative value in a signed encoding becomes UInt, so that a field or key
                // accepts 5 however it was encoded.
                return v < 0 ? signed_head(v) : unsigned_head(static_cast<std::uint64_t>(v));
            }
            case 0xd4:
                return fixed_ext(1);
            case 0xd5:
                return fixed_ext(2);
            case 0xd6:
                return fixed_ext(4);
            case 0xd7:
                return fixed_ext(8);
            case 0xd8:
                return fixed_ext(16);
            case 0xd9:
                return sized_bytes(Head::Type::Str, 1);
            case 0xda:
                return sized_bytes(Head::Type::Str, 2);
            case 0xdb:
                return sized_bytes(Head::Type::Str, 4);
            case 0xdc:
            case 0xdd: {
                auto n = number(m == 0xdc ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return container(Head::Type::Array, static_cast<std::uint32_t>(*n));
            }
            case 0xde:
            case 0xdf: {
                auto n = number(m == 0xde ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return container(Head::Type::Map, static_cast<std::uint32_t>(*n));
            }
            default:
                // Only 0xc1 gets here, the one marker the format leaves unassigned.
                return std::unexpected(
                    decode_error(fmt::format("invalid MessagePack marker 0x{:02x}", m)));
        }
    }

    // Reads and drops the rest of a value whose head was read.
    VoidResult skip(const Head& h, std::size_t depth) {
        // head() has already consumed the bytes of every other type, so only containers have
        // something left to drop.
        if (h.type != Head::Type::Array && h.type != Head::Type::Map) return {};
        // Checked before any element is read, which bounds the recursion. read_map passes 1 for a
        // value inside the record, so the record's own map counts as the first level.
        if (depth >= kMaxNesting) return std::unexpected(decode_error("depth limit exceeded"));
        // A map holds two values per entry. The product is formed in 64 bits because a 32-bit
        // count above 2147483647 would wrap when doubled.
        const std::uint64_t items =
            h.type == Head::Type::Map ? std::uint64_t{h.count} * 2 : std::uint64_t{h.count};
        for (std::uint64_t i = 0; i < items; ++i) {
            auto inner = head();
            if (!inner) return std::unexpected(inner.error());
            if (auto skipped = skip(*inner, depth + 1); !skipped) return skipped;
        }
        return {};
    }

private:
    Result<std::string_view> take(std::size_t n) {
        // Compares with what remains instead of adding n to pos_, so a huge declared length cannot
        // overflow the sum. pos_ never exceeds the size, which keeps the subtraction from
        // wrapping.
        if (bytes_.size() - pos_ < n) {
            return std::unexpected(decode_error("failed to fill whole buffer"));
        }
        std::string_view out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return out;
    }

    Result<std::uint64_t> number(std::size_t width) {
        auto raw = take(width);
        if (!raw) return std::unexpected(raw.error());
        std::uint64_t value = 0;
        // Big-endian: the bytes 01 02 give 0x0102, or 258. The cast stops a negative char from
        // being sign-extended over the bits already gathered.
        for (char c : *raw) value = (value << 8) | static_cast<std::uint8_t>(c);
        return value;
    }

    static Head unsigned_head(std::uint64_t v) {
        Head h;
        h.type = Head::Type::UInt;
        h.uint = v;
        return h;
    }

    static Head signed_head(std::int64_t v) {
        Head h;
        h.type = Head::Type::NegInt;
        h.sint = v;
        return h;
    }

    static Head container(Head::Type type, std::uint32_t count) {
        Head h;
        h.type = type;
        h.count = count;
        return h;
    }

    Result<Head> bytes_head(Head::Type type, std::size_t length) {
        auto data = take(length);
        if (!data) return std::unexpected(data.error());
        Head h;
        h.type = type;
        h.bytes = *data;
        return h;
    }

    Result<Head> sized_bytes(Head::Type type, std::size_t width) {
        auto length = number(width);
        if (!length) return std::unexpected(length.error());
        return bytes_head(type, static_cast<std::size_t>(*length));
    }

    // One more byte than the payload, for the extension type that precedes it.
    Result<Head> fixed_ext(std::size_t length) { return bytes_head(Head::Type::Ext, length + 1); }

    Result<Head> ext(std::size_t width) {
        auto length = number(width);
        if (!length) return std::unexpected(length.error());
        return bytes_head(Head::Type::Ext, static_cast<std::size_t>(*length) + 1);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string_view expected_of(FieldKind kind) {
    return kind == FieldKind::UInt64 ? "u64" : "a string";
}

// Reads one field's value after its head.
Result<FieldValue> read_field(const Head& h, const FieldSpec& field) {
    switch (field.kind) {
        case FieldKind::OptionalText:
            // Nil is stored as its own value, distinct from an absent field. Other heads are
            // treated as for a plain text.
            if (h.type == Head::Type::Nil) return FieldValue(Nil{});
            [[fallthrough]];
        case FieldKind::Text:
            if (h.type == Head::Type::Str || h.type == Head::Type::Bin) {
                // Bytes that the lossy conversion would change are refused, not repaired; the
                // message names the field and leaves its content out.
                if (utf8_lossy(h.bytes) != h.bytes) {
                    return std::unexpected(decode_error(fmt::format(
                        "invalid utf-8 sequence in field `{}`", field.name)));
                }
                return FieldValue(std::string(h.bytes));
            }
            break;
        case FieldKind::UInt64:
            if (h.type == Head::Type::UInt) return FieldValue(h.uint);
            // The type fits but the range does not, so a negative integer is reported as an
            // invalid value and not as an invalid type.
            if (h.type == Head::Type::NegInt) {
                return std::unexpected(decode_error(
                    fmt::format("invalid value: {}, expected u64", unexpected(h))));
            }
            break;
    }
    return std::unexpected(invalid_type(h, expected_of(field.kind)));
}

std::string with_elements(const RecordSpec& spec) {
    const std::size_t n = spec.fields.size();
    return fmt::format("struct {} with {} element{}", spec.struct_name, n, n == 1 ? "" : "s");
}

Result<std::vector<FieldValue>> read_array(Reader& reader, const RecordSpec& spec,
                                           std::uint32_t count) {
    // With five fields and a minimum of three, counts 3 to 5 pass while 2 and 6 fail. The upper
    // bound also keeps spec.fields[i] below in range. The required flags are not consulted in this
    // form.
    if (count < spec.min_array_length || count > spec.fields.size()) {
        return std::unexpected(decode_error(
            fmt::format("invalid length {}, expected {}", count, with_elements(spec))));
    }
    std::vector<FieldValue> values(spec.fields.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto h = reader.head();
        if (!h) return std::unexpected(h.error());
        auto value = read_field(*h, spec.fields[i]);
        if (!value) return std::unexpected(value.error());
        values[i] = std::move(*value);
    }
    return values;
}

// The field a map key names: its position, none for a key naming no field.
Result<std::optional<std::size_t>> field_of_key(const RecordSpec& spec, const Head& key) {
    if (key.type == Head::Type::Str || key.type == Head::Type::Bin) {
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].name == key.bytes) return i;
        }
        return std::nullopt;
    }
    if (key.type == Head::Type::UInt) {
        // Positions count from 0: with three fields, key 2 names the last and key 3 names none.
        // The comparison comes before the cast, so a large key cannot be cut down to a valid
        // index.
        if (key.uint < spec.fields.size()) return static_cast<std::size_t>(key.uint);
        return std::nullopt;
    }
    return std::unexpected(invalid_type(key, "field identifier"));
}

Result<std::vector<FieldValue>> read_map(Reader& reader, const RecordSpec& spec,
                                         std::uint32_t count) {
    std::vector<FieldValue> values(spec.fields.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto key = reader.head();
        if (!key) return std::unexpected(key.error());
        auto index = field_of_key(spec, *key);
        if (!index) return std::unexpected(index.error());
        auto value_head = reader.head();
        if (!value_head) return std::unexpected(value_head.error());
        if (!*index) {
            // The whole value must be consumed, nested elements included, or the next key would be
            // read from inside it.
            if (auto skipped = reader.skip(*value_head, 1); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        const FieldSpec& field = spec.fields[**index];
        // A slot that is no longer monostate was filled before. Because keys are resolved to an
        // index first, a field given once by name and once by position counts as a duplicate, as
        // does one given first as nil.
        if (!std::holds_alternative<std::monostate>(values[**index])) {
            return std::unexpected(decode_error(fmt::format("duplicate field `{}`", field.name)));
        }
        auto value = read_field(*value_head, field);
        if (!value) return std::unexpected(value.error());
        values[**index] = std::move(*value);
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        // An explicit nil is stored as Nil and satisfies this check; only a field that never
        // appeared is missing.
        if (spec.fields[i].required && std::holds_alternative<std::monostate>(values[i])) {
            return std::unexpected(
                decode_error(fmt::format("missing field `{}`", spec.fields[i].name)));
        }
    }
    return values;
}

}  // namespace

Result<std::vector<FieldValue>> decode_record(const RecordSpec& spec,
                                              std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    auto h = reader.head();
    if (!h) return std::unexpected(h.error());
    // A placeholder: both container branches overwrite it and the third returns its own error, so
    // it does not reach the caller.
    Result<std::vector<FieldValue>> values = std::unexpected(CoreError(ErrorKind::Other, ""));
    if (h->type == Head::Type::Array) {
        values = read_array(reader, spec, h->count);
    } else if (h->type == Head::Type::Map) {
        values = read_map(reader, spec, h->count);
    } else {
        return std::unexpected(invalid_type(*h, fmt::format("struct {}", spec.struct_name)));
    }
    // Checked only after a successful read: a failed one stops midway, and its own error is the
    // one to report, not the bytes left over.
    if (values && !reader.at_end()) {
        return std::unexpected(decode_error("trailing bytes after the record"));
    }
    return values;
}

std::optional<std::string> take_text(FieldValue& value) {
    // Moves the text out, so call it once per field. Absent, nil and integer values all give none.
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return std::nullopt;
}

}  // namespace cloudapi::api
