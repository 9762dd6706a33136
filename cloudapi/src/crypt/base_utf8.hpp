// Bytes packed 14 bits per character into the CJK code points
// U+4E00..U+8DFF, with a marker character (U+4E00 + 13 - r) after a last
// character that holds only r leftover bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::crypt {

inline constexpr char32_t kPackBase = 0x4E00;
inline constexpr std::uint32_t kPackBits = 14;
inline constexpr char32_t kMarkerLast = kPackBase + 13;

// The packed characters as UTF-8.
std::string pack_base_utf8(std::span<const std::uint8_t> bytes);

// The bytes back. Characters outside the packing range carry no bits and are
// passed over; bits short of a whole byte at the end are dropped.
std::vector<std::uint8_t> unpack_base_utf8(std::string_view text);

// True when the packed text of these bytes would end in a character that the
// unpacker reads as a marker although none was written (no leftover bits and
// a last value of 0..13): such a text does not unpack to the same bytes.
bool packs_ambiguously(std::span<const std::uint8_t> bytes);

}  // namespace cloudapi::crypt
