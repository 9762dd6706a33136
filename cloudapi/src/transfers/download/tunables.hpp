// Environment tunables of the download machinery. Each is read once, on
// first use, and kept until exit; an unset or malformed value (anything but
// an optional "+" followed by decimal digits that fit) gives the default.
#pragma once

#include <cstdint>

#include "vfs/entry/tunables.hpp"

namespace cloudapi::transfers::download {

// DOWNLOADER_CHUNK_SIZE_KB in bytes, the block size of a fetch, is
// downloader_chunk_size_bytes of vfs/entry/tunables.hpp: reads from a URL
// use it too.
// MAX_READ_LENGTH_MB (32) in bytes: the upper bound of one fetch.
std::uint64_t max_read_length_bytes();
// SESSION_GAP (512 KiB) in bytes: how far past a session's end a read may
// start and still belong to it.
std::uint64_t session_gap_bytes();
// INACTIVE_SESSION_TIMEOUT_MS (5000): age after which an idle session is
// inactive. Values up to 2^128 - 1 are accepted.
unsigned __int128 inactive_session_timeout_ms();
// READ_FILE_TIMEOUT_SEC (30): one wait of a read for downloaded data, and
// how long a transfer may go without receiving a byte.
std::uint64_t read_file_timeout_secs();

// The 128-bit form of the tunable rule above.
bool parse_u128_tunable(const char* text, unsigned __int128& out);

}  // namespace cloudapi::transfers::download
