/*
 * Changes encrypted files in place, although a block can only be sealed as a whole. Writes and
 * length changes take the file's write lock, make sure the header in use has not been released for
 * upload, then read, patch and store block after block: full ones are sealed into the stored
 * entry, short ones wait in pending_blocks until a sealing call writes them out. Plain size,
 * pending blocks, cached header and last writing handle live in the state shared by all copies of
 * the context, so the internal helpers rely on their caller holding that lock.
 */
#include "vfs/crypt/crypt_write.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "crypt/block_cipher.hpp"
#include "vfs/crypt/decrypting_read.hpp"
#include "vfs/entry/write.hpp"

namespace cloudapi::vfs::crypt {

using cloudapi::crypt::CryptInfo;
using cloudapi::crypt::kBlockSize;
using cloudapi::crypt::kHeaderSize;
using cloudapi::crypt::kTagSize;
using cloudapi::crypt::new_crypt_info;
using cloudapi::crypt::seal_block;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using entry::entry_truncate;
using entry::entry_write;

namespace {

using Block = std::vector<std::uint8_t>;

// Rounds up without computing a + b - 1, which could overflow; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Each started block costs one tag: with a block size of 8, 10 plain bytes make 2 blocks, so the
// result is the header, 10 bytes and 2 tags. An empty file is the header alone.
std::uint64_t stored_size_of(std::uint64_t plain, const CryptInfo& info) {
    return kHeaderSize + plain + kTagSize * ceil_div(plain, info.block_size);
}

Task<VoidResult> write_stored(const CryptContext& file, std::uint64_t fh, std::span<const std::uint8_t> bytes,
                              std::uint64_t offset) {
    auto written = co_await entry_write(file.base_entry, fh, bytes, offset);
    if (!written) co_return fail(written.error());
    co_return VoidResult{};
}

// A block shorter than the block size waits; a full one is sealed now.
Task<VoidResult> set_buffer_by_block(const CryptContext& file, std::uint64_t fh, const CryptInfo& info,
                                     Block block, std::uint64_t index) {
    if (block.size() < info.block_size) {
        file.state->pending_blocks.with_write([&](auto& blocks) { blocks.insert_or_assign(index, std::move(block)); });
        co_return VoidResult{};
    }
    auto sealed = co_await encrypt_block(file, fh, info, block, index);
    if (!sealed) co_return sealed;
    // A shorter version of this block may still be pending; left there, it would be written over
    // the full one at the next sealing.
    file.state->pending_blocks.with_write([index](auto& blocks) { blocks.erase(index); });
    co_return VoidResult{};
}

// Seals every block already written under a new header, so that no block
// nonce of a version that may have been uploaded is ever used again.
// Pending blocks are plaintext and need nothing.
Task<VoidResult> reseal_under_new_header(const CryptContext& file, std::uint64_t fh) {
    auto old_info = co_await read_crypt_header(file, fh);
    if (!old_info) co_return fail(old_info.error());
    // The block size is carried over, so every block keeps its index and its place in the stored
    // file.
    auto new_info = new_crypt_info(file.password, static_cast<std::uint32_t>(old_info->block_size));
    if (!new_info) co_return fail(new_info.error());
    const std::uint64_t blocks = ceil_div(get_plain_size(file), old_info->block_size);
    for (std::uint64_t index = 0; index < blocks; ++index) {
        const bool pending =
            file.state->pending_blocks.with_read([index](const auto& held) { return held.contains(index); });
        if (pending) continue;
        // Opened with the local copy of the old header, which stays valid for the blocks not yet
        // reached while earlier ones are already under the new header.
        auto plain = co_await get_buffer_by_block(file, fh, *old_info, index);
        if (!plain) co_return fail(plain.error());
        if (!*plain) break;
        auto written = co_await encrypt_block(file, fh, *new_info, **plain, index);
        if (!written) co_return written;
    }
    auto header = co_await write_stored(file, fh, new_info->header, 0);
    if (!header) co_return header;
    file.state->header_cache.set(*new_info);
    co_return VoidResult{};
}

// Called under the file's write lock before any change.
Task<VoidResult> prepare_for_change(const CryptContext& file, std::uint64_t fh) {
    // True while the current header has not been released for upload, so later changes go on under
    // it without sealing the whole file again; seal_locked clears it for an upload.
    if (file.state->header_unpublished.get()) co_return VoidResult{};
    auto resealed = co_await reseal_under_new_header(file, fh);
    if (!resealed) co_return resealed;
    file.state->header_unpublished.set(true);
    co_return VoidResult{};
}

// A file cut to nothing keeps none of its blocks, so none is read or
// sealed again: the stored file becomes a new header alone, and the writes
// that follow (a whole replacement) are sealed under it.
Task<VoidResult> start_afresh(const CryptContext& file, std::uint64_t fh, std::uint32_t flags) {
    const auto cached = file.state->header_cache.get();
    auto info = new_crypt_info(file.password, static_cast<std::uint32_t>(cached ? cached->block_size : kBlockSize));
    if (!info) co_return fail(info.error());
    // Until the new header is stored, no header is known: a failure on the
    // way leaves a file whose header reads fail, never blocks sealed under
    // a header that is not there.
    file.state->header_cache.set(std::nullopt);
    // The cut comes before the pending blocks and plain size are reset, so when it fails both
    // still describe the old content.
    auto cut = co_await entry_truncate(file.base_entry, fh, 0, flags);
    if (!cut) co_return cut;
    file.state->pending_blocks.with_write([](auto& blocks) { blocks.clear(); });
    set_plain_size(file, 0);
    auto header = co_await write_stored(file, fh, info->header, 0);
    if (!header) co_return header;
    file.state->header_cache.set(*info);
    // Marks the new header as usable for changes, so the next write skips the re-sealing.
    file.state->header_unpublished.set(true);
    co_return VoidResult{};
}

// Expects the write lock to be held, and the header to be prepared for a change already.
Task<VoidResult> set_length_locked(const CryptContext& file, std::uint64_t fh, std::uint64_t length,
                                   std::uint32_t flags) {
    const std::uint64_t plain = get_plain_size(file);
    if (plain == length) co_return VoidResult{};
    auto info = co_await read_crypt_header(file, fh);
    if (!info) co_return fail(info.error());
    const std::uint64_t block_size = info->block_size;

    // Growing from 10 to 25 bytes with a block size of 8: block 1 holds 2 bytes and takes 6 zeros,
    // which fills and seals it; block 2 is sealed as 8 zeros; block 3 waits with a single zero.
    if (plain < length) {
        std::uint64_t position = plain;
        const std::uint64_t index = plain / block_size;
        const std::uint64_t within = plain % block_size;
        auto last = co_await get_buffer_by_block(file, fh, *info, index);
        if (!last) co_return fail(last.error());
        if (*last) {
            const std::uint64_t take = std::min(length - position, block_size - within);
            Block block = std::move(**last);
            block.resize(within + take, 0);
            auto stored = co_await set_buffer_by_block(file, fh, *info, std::move(block), index);
            if (!stored) co_return stored;
            position += take;
        }
        while (position < length) {
            const std::uint64_t n = std::min(length - position, block_size);
            Block zeros(n, 0);
            auto stored = co_await set_buffer_by_block(file, fh, *info, std::move(zeros), position / block_size);
            if (!stored) co_return stored;
            position += n;
        }
        // Set last, so a failure while filling leaves the old plain size in force.
        set_plain_size(file, length);
        co_return VoidResult{};
    }

    // Shrinking to 10 bytes with a block size of 8: last_index is 1 and within is 2, so pending
    // blocks above 1 are dropped, block 1 is cut to 2 bytes and waits as pending, and the stored
    // file is cut to the size for 10 bytes.
    const std::uint64_t last_index = length / block_size;
    file.state->pending_blocks.with_write([last_index](auto& blocks) {
        blocks.erase(blocks.upper_bound(last_index), blocks.end());
    });
    const std::uint64_t within = length % block_size;
    auto last = co_await get_buffer_by_block(file, fh, *info, last_index);
    if (!last) co_return fail(last.error());
    Block block = *last ? std::move(**last) : Block(within, 0);
    // A length on a block boundary leaves an empty block here, which waits as pending and is
    // skipped by seal_locked.
    block.resize(within, 0);
    auto stored = co_await set_buffer_by_block(file, fh, *info, std::move(block), last_index);
    if (!stored) co_return stored;
    set_plain_size(file, length);
    co_return co_await entry_truncate(file.base_entry, fh, stored_size_of(length, *info), flags);
}

}  // namespace

Task<VoidResult> encrypt_block(const CryptContext& file, std::uint64_t fh, const CryptInfo& info,
                               std::span<const std::uint8_t> plain, std::uint64_t index) {
    auto sealed = seal_block(info, plain, index);
    if (!sealed) co_return fail(sealed.error());
    // Blocks lie one after another behind the header at the sealed size, so sealing the same index
    // again overwrites it in place.
    co_return co_await write_stored(file, fh, *sealed, kHeaderSize + index * info.cipher_block_size);
}

// Each pass handles one block. With a block size of 8, writing 5 bytes at offset 6 first puts 2
// bytes into block 0, which is then full and sealed, and then 3 bytes at the start of block 1,
// which waits.
Task<VoidResult> write_crypt_file(const CryptContext& file, std::uint64_t fh,
                                  std::span<const std::uint8_t> data, std::uint64_t offset) {
    auto guard = co_await file.state->write_lock.lock();
    file.state->writer_fh.set(fh);
    auto prepared = co_await prepare_for_change(file, fh);
    if (!prepared) co_return prepared;
    while (true) {
        auto info = co_await read_crypt_header(file, fh);
        if (!info) co_return fail(info.error());
        const std::uint64_t index = offset / info->block_size;
        const std::uint64_t within = offset % info->block_size;
        const std::uint64_t plain = get_plain_size(file);
        // Can only happen in the first pass, since each pass raises the plain size to at least the
        // next offset.
        if (offset > plain) {
            auto grown = co_await set_length_locked(file, fh, offset, 0);
            if (!grown) co_return grown;
        }
        // The old content is needed even for a small change, because the block is sealed as a
        // whole and bytes outside the written range must survive.
        auto existing = co_await get_buffer_by_block(file, fh, *info, index);
        if (!existing) co_return fail(existing.error());
        Block block = *existing ? std::move(**existing) : Block(within, 0);
        const std::uint64_t n = std::min<std::uint64_t>(info->block_size - within, data.size());
        if (block.size() < within + n) block.resize(within + n, 0);
        std::copy_n(data.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(within));
        // The larger value is kept, so overwriting bytes in the middle does not shorten the file.
        set_plain_size(file, std::max(get_plain_size(file), offset + n));
        auto stored = co_await set_buffer_by_block(file, fh, *info, std::move(block), index);
        if (!stored) co_return stored;
        // Empty data ends here after one pass, though a gap up to the offset has been filled by
        // then.
        if (data.size() <= n) co_return VoidResult{};
        data = data.subspan(n);
        offset += n;
    }
}

Task<VoidResult> set_crypt_file_len(const CryptContext& file, std::uint64_t fh, std::uint64_t length,
                                    std::uint32_t flags) {
    auto guard = co_await file.state->write_lock.lock();
    // Compared under the lock, as a write that was waiting ahead may have changed the size.
    if (get_plain_size(file) == length) co_return VoidResult{};
    file.state->writer_fh.set(fh);
    // Goes around prepare_for_change, which would seal again blocks that are about to be dropped.
    if (length == 0) co_return co_await start_afresh(file, fh, flags);
    auto prepared = co_await prepare_for_change(file, fh);
    if (!prepared) co_return prepared;
    co_return co_await set_length_locked(file, fh, length, flags);
}

namespace {

Task<VoidResult> seal_locked(const CryptContext& file, std::uint64_t fh, bool for_upload) {
    // Falls back to the caller's handle only when no writing handle is recorded.
    const std::uint64_t through = file.state->writer_fh.get().value_or(fh);
    auto info = co_await read_crypt_header(file, through);
    if (!info) co_return fail(info.error());
    // A copy of the map, so the loop can suspend in each write without holding on to the shared
    // one; the write lock keeps the two alike.
    const auto blocks = file.state->pending_blocks.get();
    for (const auto& [index, block] : blocks) {
        if (block.empty()) continue;
        auto sealed = co_await encrypt_block(file, through, *info, block, index);
        if (!sealed) co_return sealed;
    }
    // Reached only when every block was written; a later change to a short last block reads it
    // back from the stored file.
    file.state->pending_blocks.with_write([](auto& held) { held.clear(); });
    if (for_upload) file.state->header_unpublished.set(false);
    co_return VoidResult{};
}

}  // namespace

Task<VoidResult> seal_pending_blocks(const CryptContext& file, std::uint64_t fh, bool for_upload) {
    auto guard = co_await file.state->write_lock.lock();
    co_return co_await seal_locked(file, fh, for_upload);
}

Task<VoidResult> seal_at_close(const CryptContext& file, std::uint64_t fh) {
    auto guard = co_await file.state->write_lock.lock();
    auto sealed = co_await seal_locked(file, fh, false);
    // Done even when sealing failed, since later sealing must not go through a closed handle. If
    // another handle has written since, it stays recorded.
    file.state->writer_fh.with_write([fh](auto& writer) {
        if (writer == fh) writer.reset();
    });
    co_return sealed;
}

}  // namespace cloudapi::vfs::crypt
