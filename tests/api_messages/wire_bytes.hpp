// Building request bytes by hand, so that tests can write exactly the
// malformed encodings that no encoder produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cloudapi::testing {

enum WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

inline std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

inline std::string key(std::uint32_t field, std::uint32_t wire_type) {
    return varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

// A length-delimited field: key, length, content.
inline std::string field_bytes(std::uint32_t field, std::string_view content) {
    return key(field, kLengthDelimited) + varint(content.size()) + std::string(content);
}

inline std::string field_varint(std::uint32_t field, std::uint64_t value) {
    return key(field, kVarint) + varint(value);
}

}  // namespace cloudapi::testing
