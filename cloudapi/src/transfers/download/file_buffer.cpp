#include "transfers/download/file_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "kit/buffer_pool.hpp"

namespace cloudapi::transfers::download {

using kit::Clock;
using kit::PieceBuffer;
using kit::piece_buffers;

std::optional<std::size_t> find_block(const std::vector<BufferBlock>& blocks,
                                      std::uint64_t position) {
    const auto after = std::upper_bound(
        blocks.begin(), blocks.end(), position,
        [](std::uint64_t p, const BufferBlock& block) { return p < block.start; });
    if (after == blocks.begin()) return std::nullopt;
    const auto candidate = std::prev(after);
    if (candidate->end < position) return std::nullopt;
    return static_cast<std::size_t>(candidate - blocks.begin());
}

namespace {

// The part of the block from `position` that a read of `length` takes,
// stamping read_to_end_time when it ends at the block's last byte.
std::span<const std::uint8_t> take_from_block(BufferBlock& block, std::uint64_t position,
                                              std::uint64_t length, Clock::SystemTime now) {
    const std::uint64_t skip = position - block.start;
    const std::uint64_t available = block.length() - skip;
    const std::uint64_t take = std::min(available, length);
    if (take == available) block.read_to_end_time = now;
    const auto* first = reinterpret_cast<const std::uint8_t*>(block.data.data()) + skip;
    return {first, static_cast<std::size_t>(take)};
}

}  // namespace

std::uint64_t copy_held_prefix_to(std::vector<BufferBlock>& blocks, std::uint64_t position,
                                  std::uint64_t length, Clock::SystemTime now, std::uint8_t* dest) {
    const auto found = find_block(blocks, position);
    if (!found || length == 0) return 0;
    std::uint64_t copied = 0;
    for (std::size_t i = *found; i < blocks.size() && copied < length; ++i) {
        BufferBlock& block = blocks[i];
        if (block.start > position || block.end < position) break;
        const auto taken = take_from_block(block, position, length - copied, now);
        std::memcpy(dest + copied, taken.data(), taken.size());
        position += taken.size();
        copied += taken.size();
    }
    return copied;
}

namespace {

// The last byte of the gap-free run of blocks from index `from`, stopping
// early once it reaches `goal`.
std::uint64_t run_end(const std::vector<BufferBlock>& blocks, std::size_t from, std::uint64_t goal) {
    std::uint64_t last = blocks[from].end;
    for (std::size_t i = from + 1; i < blocks.size() && last < goal; ++i) {
        if (blocks[i].start > last + 1) break;
        last = std::max(last, blocks[i].end);
    }
    return last;
}

// How many bytes of [start, start + size) the blocks hold from `start` on,
// when they hold all of it without a gap (or up to the end of the file);
// none otherwise.
std::optional<std::uint64_t> whole_range_held(const std::vector<BufferBlock>& blocks,
                                              std::uint64_t file_size, std::uint64_t start,
                                              std::uint64_t size) {
    const auto found = find_block(blocks, start);
    if (!found || size == 0) return std::nullopt;
    const std::uint64_t wanted_last = start + size - 1;
    const std::uint64_t held_last = run_end(blocks, *found, wanted_last);
    if (held_last < wanted_last && held_last + 1 < file_size) return std::nullopt;
    return std::min(size, held_last - start + 1);
}

}  // namespace

std::optional<std::uint64_t> copy_range_to(std::vector<BufferBlock>& blocks, std::uint64_t file_size,
                                           std::uint64_t start, std::uint64_t size,
                                           Clock::SystemTime now, std::uint8_t* dest) {
    if (!whole_range_held(blocks, file_size, start, size)) return std::nullopt;
    return copy_held_prefix_to(blocks, start, size, now, dest);
}

bool window_held(const FileBuffer& buffer, std::uint64_t position, std::uint64_t window) {
    const auto found = find_block(buffer.blocks, position);
    if (!found) return false;
    if (window == 0) return true;
    const std::uint64_t goal = position + window - 1;
    const std::uint64_t last = run_end(buffer.blocks, *found, goal);
    return last >= goal || last + 1 >= buffer.file_size;
}

std::uint64_t store_chunk(FileBuffer& buffer, std::uint64_t position, PieceBuffer& data,
                          const std::vector<std::uint64_t>& holders) {
    if (data.empty()) return 0;
    auto& blocks = buffer.blocks;
    std::uint64_t first = position;
    std::uint64_t last = position + data.size() - 1;
    if (const auto found = find_block(blocks, first)) {
        if (run_end(blocks, *found, last) >= last) return 0;
    }
    const auto insert_at = std::upper_bound(
        blocks.begin(), blocks.end(), first,
        [](std::uint64_t p, const BufferBlock& block) { return p < block.start; });
    std::size_t index = static_cast<std::size_t>(insert_at - blocks.begin());
    if (index > 0 && (index == blocks.size() || blocks[index].start > last)) {
        // A reply comes in pieces of any size, each in a buffer with room
        // for a whole chunk: a piece that continues the block of the same
        // fetch goes into that block's room, so that the blocks are full
        // buffers rather than many mostly empty ones.
        BufferBlock& before = blocks[index - 1];
        if (before.end + 1 == first && before.holders == holders &&
            before.data.capacity() - before.data.size() >= data.size()) {
            before.data.append(data);
            before.end = last;
            // Nobody has read up to the new last byte yet.
            before.read_to_end_time.reset();
            buffer.used_bytes += data.size();
            return data.size();
        }
    }
    // Blocks wholly inside the chunk are replaced by it.
    auto inside_end = blocks.begin() + static_cast<std::ptrdiff_t>(index);
    while (inside_end != blocks.end() && inside_end->end <= last) {
        buffer.used_bytes -= inside_end->length();
        piece_buffers().give(std::move(inside_end->data));
        ++inside_end;
    }
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index), inside_end);
    if (index > 0 && blocks[index - 1].end >= first) first = blocks[index - 1].end + 1;
    if (index < blocks.size() && blocks[index].start <= last) last = blocks[index].start - 1;
    if (first > last) return 0;
    PieceBuffer piece = (first == position && last - first + 1 == data.size())
                            ? std::move(data)
                            : data.substr(static_cast<std::size_t>(first - position),
                                          static_cast<std::size_t>(last - first + 1));
    BufferBlock block{holders, std::move(piece), first, last, std::nullopt};
    const std::uint64_t added = block.length();
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(index), std::move(block));
    buffer.used_bytes += added;
    return added;
}

}  // namespace cloudapi::transfers::download
