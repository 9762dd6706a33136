/*
 * Supplies download settings from the environment through function-local statics, so the first
 * call fixes each value even when threads race to it.
 */
#include "vfs/entry/tunables.hpp"

#include <cstdint>

#include "kit/env_tunables.hpp"

namespace cloudapi::vfs::entry {

using kit::env_unsigned;

std::uint8_t download_file_retry_times() {
    static const std::uint8_t value =
        env_unsigned<std::uint8_t>("DOWNLOAD_FILE_RETRY_TIMES", 5);
    return value;
}

std::uint64_t downloader_chunk_size_kb() {
    static const std::uint64_t value =
        env_unsigned<std::uint64_t>("DOWNLOADER_CHUNK_SIZE_KB", 512);
    return value;
}

std::uint64_t downloader_chunk_size_bytes() {
    static const std::uint64_t value = [] {
        std::uint64_t bytes = 0;
        // The default 512 gives 524288; a product past 64 bits becomes the maximum instead of
        // wrapping to a small size.
        if (__builtin_mul_overflow(downloader_chunk_size_kb(), std::uint64_t{1024}, &bytes)) {
            bytes = UINT64_MAX;
        }
        return bytes;
    }();
    return value;
}

}  // namespace cloudapi::vfs::entry
