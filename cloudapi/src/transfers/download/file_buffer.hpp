// The block buffers of one Downloader: downloaded bytes of the file held in
// memory as a sorted list of non-overlapping blocks. Download threads store
// chunks, reads copy from the blocks, pending requests are filled from
// them. The caller holds the Downloader's buffer lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/clock.hpp"
#include "kit/piece_buffer.hpp"

namespace cloudapi::transfers::download {

using kit::Clock;
using kit::PieceBuffer;

struct BufferBlock {
    // The sessions the block was fetched for.
    std::vector<std::uint64_t> holders;
    PieceBuffer data;
    std::uint64_t start = 0;
    // Inclusive.
    std::uint64_t end = 0;
    // The last time a read took bytes up to the block's last byte.
    std::optional<Clock::SystemTime> read_to_end_time;

    std::uint64_t length() const { return end - start + 1; }
};

struct FileBuffer {
    std::vector<BufferBlock> blocks;
    std::uint64_t file_size = 0;
    // What trimming brings the buffers down to.
    std::uint64_t max_bytes = 0;
    std::uint64_t used_bytes = 0;
    // Trimming starts, and read-ahead stops, above this.
    std::uint64_t evict_threshold = 0;
};

// The index of the block holding `position`.
std::optional<std::size_t> find_block(const std::vector<BufferBlock>& blocks,
                                      std::uint64_t position);

// Writes to `dest` (room for `length` bytes) the bytes of [position,
// position + length) the blocks hold up to the first gap; stamps a block's
// read_to_end_time when the bytes taken from it end at its last byte. The
// count written.
std::uint64_t copy_held_prefix_to(std::vector<BufferBlock>& blocks, std::uint64_t position,
                                  std::uint64_t length, Clock::SystemTime now, std::uint8_t* dest);

// Writes to `dest` (room for `size` bytes) the bytes of [start, start +
// size) when the blocks hold them without a gap (or up to the end of the
// file); the count written, or none, with `dest` untouched, otherwise.
std::optional<std::uint64_t> copy_range_to(std::vector<BufferBlock>& blocks, std::uint64_t file_size,
                                           std::uint64_t start, std::uint64_t size,
                                           Clock::SystemTime now, std::uint8_t* dest);

// Whether the blocks from `position` on, without a gap, reach `window`
// bytes or the end of the file.
bool window_held(const FileBuffer& buffer, std::uint64_t position, std::uint64_t window);

// Stores the chunk [position, position + data.size() - 1]: dropped when the
// blocks already hold it, appended to the block it continues when that
// block has room for it and the same holders, else trimmed against its
// neighbours (blocks wholly inside it replaced) and inserted. `data` is
// taken when it becomes a block; otherwise it is left to the caller, whose
// buffer can serve again. Returns the bytes added.
std::uint64_t store_chunk(FileBuffer& buffer, std::uint64_t position, PieceBuffer& data,
                          const std::vector<std::uint64_t>& holders);

}  // namespace cloudapi::transfers::download
