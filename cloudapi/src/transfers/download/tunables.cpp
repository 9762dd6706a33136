/*
 * Turns environment settings into the limits the downloads work with. Each getter keeps its value
 * in a function-local static, so that concurrent first calls wait for one initialisation. Sizes
 * are scaled by a product that stops at the 64-bit maximum, and the session time-out goes through
 * a 128-bit parser of its own.
 */
#include "transfers/download/tunables.hpp"

#include <string>

#include "kit/env_tunables.hpp"
#include "vfs/entry/tunables.hpp"

namespace cloudapi::transfers::download {

using kit::env_text;
using kit::env_unsigned;
using vfs::entry::downloader_chunk_size_kb;

namespace {

// A huge setting stays huge instead of wrapping round to a small one: 2^44 MB times 2^20 is 2^64,
// which would wrap to 0 and gives UINT64_MAX here.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
    return out;
}

}  // namespace

std::uint64_t max_read_length_bytes() {
    static const std::uint64_t value =
        saturating_product(env_unsigned<std::uint64_t>("MAX_READ_LENGTH_MB", 32), 1048576);
    return value;
}

std::uint64_t session_gap_bytes() {
    static const std::uint64_t value =
        saturating_product(env_unsigned<std::uint64_t>("SESSION_GAP", 512), 1024);
    return value;
}

bool parse_u128_tunable(const char* text, unsigned __int128& out) {
    std::string_view view(text);
    // Only one sign is dropped: "+5" gives 5, while "+" alone and "++5" are refused.
    if (view.starts_with('+')) view.remove_prefix(1);
    if (view.empty()) return false;
    unsigned __int128 value = 0;
    for (const char c : view) {
        if (c < '0' || c > '9') return false;
        const unsigned __int128 digit = static_cast<unsigned __int128>(c - '0');
        const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
        // Tests for overflow before it can happen. With a maximum of 255, a value of 25 could take
        // the digit 5, as (255 - 5) / 10 is 25, but not 6, as (255 - 6) / 10 is 24.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

unsigned __int128 inactive_session_timeout_ms() {
    static const unsigned __int128 value = [] {
        unsigned __int128 parsed = 5000;
        const auto& text = env_text("INACTIVE_SESSION_TIMEOUT_MS");
        if (text && !parse_u128_tunable(text->c_str(), parsed)) parsed = 5000;
        return parsed;
    }();
    return value;
}

std::uint64_t read_file_timeout_secs() {
    static const std::uint64_t value = env_unsigned<std::uint64_t>("READ_FILE_TIMEOUT_SEC", 30);
    return value;
}

}  // namespace cloudapi::transfers::download
