// Hexadecimal text of byte strings, as the 115 session cookies carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::storages::api115 {

// Pairs of digits 0-9, a-f, A-F; the empty text gives no bytes. None for an
// odd count of digits or any other character.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case digits, two per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace cloudapi::storages::api115
