// Read tunables kept with the entries. Each is read from the environment once,
// on first use, and kept for the life of the process.
#pragma once

#include <cstdint>

namespace cloudapi::vfs::entry {

// DOWNLOAD_FILE_RETRY_TIMES (default 5): error statuses a ranged read takes
// before it gives up, and give-ups an entry takes before it is corrupted.
std::uint8_t download_file_retry_times();

// DOWNLOADER_CHUNK_SIZE_KB (default 512): one download chunk, in KiB.
std::uint64_t downloader_chunk_size_kb();
// The same in bytes (saturating): the block size of a fetch, and the
// largest piece a read from a URL asks for at once.
std::uint64_t downloader_chunk_size_bytes();

// A download worker serves pending reads together while each one starts at
// most this many bytes after the last byte of the previous one.
inline constexpr std::uint64_t kDownloaderReadMergeGap = 262144;

}  // namespace cloudapi::vfs::entry
