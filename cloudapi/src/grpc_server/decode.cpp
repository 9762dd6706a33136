/*
 * Checks protobuf bytes against a message descriptor before the library parses them, so a failure
 * comes with a reason and the chain of fields that led to it. decode_message runs
 * check_wire_format, which starts a WireWalker at the top message; fields() reads key after key
 * and hands each value to known_field or skip, and nested messages lead back into fields(). All
 * steps share one stream, whose position and limit say what is left. No value is stored: the
 * message is filled by the parser, after the walk has succeeded.
 */
#include "grpc_server/decode.hpp"

#include <climits>
#include <cstdint>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>

#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;

// The top message is entered without spending any of this, so 100 levels may be open below it and
// the 101st fails. Unknown groups draw on the same budget.
constexpr int kNestingLimit = 100;

// These are the values that the low three bits of a field key carry on the wire, so they cannot be
// renumbered.
enum WireType : std::uint32_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(std::uint32_t wire_type) {
    switch (wire_type) {
        case Varint: return "Varint";
        case SixtyFourBit: return "SixtyFourBit";
        case LengthDelimited: return "LengthDelimited";
        case StartGroup: return "StartGroup";
        case EndGroup: return "EndGroup";
        // read_key refuses wire types above 5, so only ThirtyTwoBit gets here.
        default: return "ThirtyTwoBit";
    }
}

std::unexpected<DecodeError> fault(std::string description) {
    return std::unexpected(DecodeError{{}, std::move(description)});
}

// The wire type of one value of the field (proto3 has no group fields).
std::uint32_t value_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return SixtyFourBit;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return ThirtyTwoBit;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return LengthDelimited;
        default:
            return Varint;
    }
}

// The name a failing field adds to the chain: a member of a oneof is named
// by its oneof.
const std::string& chain_name(const FieldDescriptor& field) {
    // A proto3 optional field sits in a synthetic oneof; real_containing_oneof() ignores that one,
    // so such a field goes by its own name.
    const auto* oneof = field.real_containing_oneof();
    return oneof != nullptr ? oneof->name() : field.name();
}

struct Key {
    std::uint32_t number;
    std::uint32_t wire_type;
};

// Walks one message's bytes. Nested messages, packed runs and groups are
// read under a pushed limit, so nothing inside them can run past their
// declared end without failing there.
class WireWalker {
public:
    explicit WireWalker(std::string_view bytes)
        : bytes_(bytes),
          in_(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) {}

    // The fields of `descriptor` up to the current limit; `budget` is how
    // many more levels of messages or groups may be entered.
    DecodeResult fields(const Descriptor& descriptor, int budget) {
        while (in_.BytesUntilLimit() > 0) {
            auto key = read_key();
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(key->number));
            DecodeResult result = field != nullptr ? known_field(*field, key->wire_type, budget)
                                                   : skip(*key, budget);
            if (!result) {
                // Each level adds its link while the error travels outwards, so the chain runs
                // from the innermost message to the top. Map entries are generated messages and
                // add none; the map field of the enclosing message is named instead.
                if (field != nullptr && !descriptor.options().map_entry()) {
                    result.error().chain.emplace_back(descriptor.name(), chain_name(*field));
                }
                return result;
            }
        }
        return {};
    }

private:
    // A key is the field number shifted left by three plus the wire type: 10 gives number 10 >> 3
    // = 1 and type 10 & 7 = 2. The 32-bit bound caps the number at 536870911, so the cast to int
    // in fields() loses nothing.
    std::expected<Key, DecodeError> read_key() {
        std::uint64_t key = 0;
        if (!in_.ReadVarint64(&key)) {
            return fault("invalid varint");
        }
        if (key > UINT32_MAX) {
            return fault(fmt::format("invalid key value: {}", key));
        }
        const auto wire_type = static_cast<std::uint32_t>(key & 7);
        if (wire_type > ThirtyTwoBit) {
            return fault(fmt::format("invalid wire type value: {}", wire_type));
        }
        const auto number = static_cast<std::uint32_t>(key >> 3);
        if (number == 0) {
            return fault("invalid tag value: 0");
        }
        return Key{number, wire_type};
    }

    DecodeResult known_field(const FieldDescriptor& field, std::uint32_t wire_type, int budget) {
        const std::uint32_t expected = value_wire_type(field);
        // A packable field may arrive packed or as one value per key, whatever its declaration
        // says, so a length-delimited value here is a run and not a wrong type.
        if (field.is_packable() && wire_type == LengthDelimited) {
            return packed_run(expected);
        }
        if (wire_type != expected) {
            return fault(fmt::format("invalid wire type: {} (expected {})",
                                     wire_type_name(wire_type), wire_type_name(expected)));
        }
        switch (field.type()) {
            case FieldDescriptor::TYPE_MESSAGE:
                return nested_message(*field.message_type(), budget);
            case FieldDescriptor::TYPE_STRING:
                return utf8_text();
            default:
                return scalar(expected);
        }
    }

    // Entering spends one level. read_length has made sure that the nested bytes lie within the
    // enclosing ones, so the new limit only narrows the old; popping it lets the caller's loop go
    // on behind this message.
    DecodeResult nested_message(const Descriptor& descriptor, int budget) {
        if (budget == 0) {
            return fault("recursion limit reached");
        }
        auto length = read_length();
        if (!length) {
            return std::unexpected(std::move(length.error()));
        }
        const auto limit = in_.PushLimit(*length);
        DecodeResult result = fields(descriptor, budget - 1);
        in_.PopLimit(limit);
        return result;
    }

    DecodeResult utf8_text() {
        auto length = read_length();
        if (!length) {
            return std::unexpected(std::move(length.error()));
        }
        // CurrentPosition() counts from the start of the whole input, even under pushed limits, so
        // it indexes bytes_ directly. It has to be read after the length prefix and before the
        // skip.
        const std::string_view text = bytes_.substr(static_cast<std::size_t>(in_.CurrentPosition()),
                                                    static_cast<std::size_t>(*length));
        in_.Skip(*length);
        if (!platform::is_valid_utf8(text)) {
            return fault("invalid string value: data is not UTF-8 encoded");
        }
        return {};
    }

    DecodeResult packed_run(std::uint32_t element_wire_type) {
        auto length = read_length();
        if (!length) {
            return std::unexpected(std::move(length.error()));
        }
        const auto limit = in_.PushLimit(*length);
        DecodeResult result;
        // The run must stop exactly at an element's end: with 4-byte elements, a length of 10
        // passes two and fails on the last 2 bytes.
        while (result && in_.BytesUntilLimit() > 0) {
            result = scalar(element_wire_type);
        }
        in_.PopLimit(limit);
        return result;
    }

    // One value of a scalar wire type (or a length-delimited one, passed over).
    DecodeResult scalar(std::uint32_t wire_type) {
        switch (wire_type) {
            case Varint: {
                std::uint64_t value = 0;
                if (!in_.ReadVarint64(&value)) {
                    return fault("invalid varint");
                }
                return {};
            }
            case SixtyFourBit:
                return fixed_width(8);
            case ThirtyTwoBit:
                return fixed_width(4);
            default: {
                auto length = read_length();
                if (!length) {
                    return std::unexpected(std::move(length.error()));
                }
                in_.Skip(*length);
                return {};
            }
        }
    }

    DecodeResult fixed_width(int size) {
        if (in_.BytesUntilLimit() < size) {
            return fault("buffer underflow");
        }
        in_.Skip(size);
        return {};
    }

    // A length prefix that fits in what is left of the enclosing bytes.
    std::expected<int, DecodeError> read_length() {
        std::uint64_t length = 0;
        if (!in_.ReadVarint64(&length)) {
            return fault("invalid varint");
        }
        // Compared in 64 bits before narrowing, so a huge length cannot wrap to a small int.
        // Callers rely on this bound when they ignore the result of Skip.
        if (length > static_cast<std::uint64_t>(in_.BytesUntilLimit())) {
            return fault("buffer underflow");
        }
        return static_cast<int>(length);
    }

    // An unknown field, passed over by its wire type.
    DecodeResult skip(Key key, int budget) {
        switch (key.wire_type) {
            case StartGroup:
                return skip_group(key.number, budget);
            case EndGroup:
                // skip_group takes the end tags of its own groups, so one that arrives here closes
                // nothing.
                return fault("unexpected end group tag");
            default:
                return scalar(key.wire_type);
        }
    }

    // Groups carry no length, so their fields are passed over one by one until the end tag with
    // the same number. If the bytes run out first, read_key fails with "invalid varint".
    DecodeResult skip_group(std::uint32_t number, int budget) {
        if (budget == 0) {
            return fault("recursion limit reached");
        }
        for (;;) {
            auto key = read_key();
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            if (key->wire_type == EndGroup) {
                if (key->number != number) {
                    return fault("unexpected end group tag");
                }
                return {};
            }
            DecodeResult inner = skip(*key, budget - 1);
            if (!inner) {
                return inner;
            }
        }
    }

    std::string_view bytes_;
    CodedInputStream in_;
};

}  // namespace

std::string DecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : chain) {
        // For a bad field name of message B, held by field b of A, the text goes on with "B.name:
        // A.b: " and then the description.
        fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
    }
    out += description;
    return out;
}

DecodeResult check_wire_format(std::string_view bytes, const Descriptor& descriptor) {
    // The stream takes its size as an int and treats INT_MAX as no limit at all; BytesUntilLimit()
    // would then return -1 and fields() would end without checking anything.
    if (bytes.size() >= static_cast<std::size_t>(INT_MAX)) {
        return fault("message too large");
    }
    WireWalker walker(bytes);
    return walker.fields(descriptor, kNestingLimit);
}

// The message's own descriptor serves as the schema. The message is left untouched when the check
// fails, and the size cast for the parser relies on the check's bound.
DecodeResult decode_message(std::string_view bytes, google::protobuf::Message& message) {
    DecodeResult checked = check_wire_format(bytes, *message.GetDescriptor());
    if (!checked) {
        return checked;
    }
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return fault("message rejected by the parser");
    }
    return {};
}

}  // namespace cloudapi::grpc_server
