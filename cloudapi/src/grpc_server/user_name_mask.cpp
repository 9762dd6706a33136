/*
 * Hides the middle of an account name by cutting at byte positions adjusted to UTF-8 character
 * edges.
 */
#include "grpc_server/user_name_mask.hpp"

#include <cstddef>

namespace cloudapi::grpc_server {

namespace {

// Twice kKeptBytes, so a longer name has at least one byte to hide.
constexpr std::size_t kShownWhole = 8;
constexpr std::size_t kKeptBytes = 4;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string mask_user_name(std::string_view name) {
    if (name.size() <= kShownWhole) {
        return std::string(name);
    }
    // Tests the first byte after the cut: in "abcé" followed by more text, byte 4 continues "é",
    // so the head shrinks to "abc".
    std::size_t head_end = kKeptBytes;
    while (head_end > 0 && is_continuation(name[head_end])) {
        --head_end;
    }
    // Moves forward past continuation bytes, so the tail starts on a whole character.
    std::size_t tail_start = name.size() - kKeptBytes;
    while (tail_start < name.size() && is_continuation(name[tail_start])) {
        ++tail_start;
    }
    std::string masked(name.substr(0, head_end));
    masked += "***";
    masked += name.substr(tail_start);
    return masked;
}

}  // namespace cloudapi::grpc_server
