/*
 * Turns byte ranges of an encrypted stored file into plaintext. A plain position is mapped to a
 * block index; the block is taken from the context's pending blocks or else fetched from the
 * stored entry and opened, and the wanted slice is copied out. Both block readers look at the
 * pending blocks first, so a writer's unsealed data wins over what is stored. The ranged read
 * obtains the header info itself, while the single-block read expects it from its caller.
 */
#include "vfs/crypt/decrypting_read.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypt/block_cipher.hpp"
#include "vfs/entry/read.hpp"

namespace cloudapi::vfs::crypt {

using cloudapi::crypt::CryptInfo;
using cloudapi::crypt::crypt_info_from_header;
using cloudapi::crypt::kHeaderSize;
using cloudapi::crypt::open_block;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using entry::entry_read;
using entry::read_file_range;

namespace {

// Copies the block out while the read access is held, so the caller keeps its own bytes and no
// reference into the shared map.
std::optional<std::vector<std::uint8_t>> pending_block(const CryptContext& file, std::uint64_t index) {
    return file.state->pending_blocks.with_read(
        [index](const auto& blocks) -> std::optional<std::vector<std::uint8_t>> {
            const auto found = blocks.find(index);
            if (found == blocks.end()) return std::nullopt;
            return found->second;
        });
}

}  // namespace

Task<Result<CryptInfo>> read_crypt_header(const CryptContext& file, std::uint64_t fh, ReaderKind reader) {
    // With a cached header the stored entry is not touched, so `fh` and `reader` matter only until
    // the first success.
    if (auto cached = file.state->header_cache.get()) co_return *cached;
    auto bytes = co_await entry_read(file.base_entry, fh, 0, kHeaderSize, reader);
    if (!bytes) co_return fail(bytes.error());
    if (bytes->size() != kHeaderSize) co_return fail(ErrorKind::InvalidData, "invalid crypt file header");
    auto info = crypt_info_from_header(file.password, *bytes);
    if (!info) co_return fail(info.error());
    // Cached only after it parsed: a failed read or a bad header leaves the cache empty, and the
    // next call tries again.
    file.state->header_cache.set(*info);
    co_return *info;
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> get_buffer_by_block(const CryptContext& file,
                                                                            std::uint64_t fh,
                                                                            const CryptInfo& info,
                                                                            std::uint64_t index) {
    if (auto pending = pending_block(file, index)) co_return pending;
    // Sealed blocks follow the header back to back: block 0 starts at byte 44, block 2 at 44 + 2 *
    // cipher_block_size.
    auto cipher = co_await entry_read(file.base_entry, fh, kHeaderSize + index * info.cipher_block_size,
                                      info.cipher_block_size);
    if (!cipher) co_return fail(cipher.error());
    // An empty optional inside a successful result tells "no such block" apart from a failed read
    // or decryption.
    if (cipher->empty()) co_return std::optional<std::vector<std::uint8_t>>{};
    auto plain = open_block(info, *cipher, index);
    if (!plain) co_return fail(ErrorKind::InvalidData, "decrypt error in get_buffer_by_block Error");
    co_return std::move(plain);
}

Task<Result<std::vector<std::uint8_t>>> read_decrypted_range(const CryptContext& file, std::uint64_t fh,
                                                             std::uint64_t offset, std::uint64_t size,
                                                             bool direct, ReaderKind reader) {
    // Taken once, so the whole read keeps to this size even if the file grows or shrinks during
    // the awaits below.
    const std::uint64_t plain_size = get_plain_size(file);
    std::vector<std::uint8_t> out;
    // Decided before the header is needed: a read at or past the end succeeds with no bytes and
    // touches no storage.
    if (offset >= plain_size) co_return out;
    auto info = co_await read_crypt_header(file, fh, reader);
    if (!info) co_return fail(info.error());
    std::uint64_t position = offset;
    std::uint64_t remaining = size;
    while (remaining > 0 && position < plain_size) {
        // With a block size of 100, offset 250 and size 100 give index 2, within 50, take 50, then
        // index 3, within 0, take 50.
        const std::uint64_t index = position / info->block_size;
        const std::uint64_t within = position % info->block_size;
        // A block written but not sealed yet is read as it will be sealed.
        auto plain = pending_block(file, index);
        if (!plain) {
            const std::uint64_t at = kHeaderSize + index * info->cipher_block_size;
            // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
            Result<std::vector<std::uint8_t>> cipher;
            if (direct) {
                cipher = co_await read_file_range(file.base_entry, at, info->cipher_block_size, reader);
            } else {
                cipher = co_await entry_read(file.base_entry, fh, at, info->cipher_block_size, reader);
            }
            if (!cipher) co_return fail(cipher.error());
            plain = open_block(*info, *cipher, index);
            if (!plain) {
                // The offset and size reported are those of the whole request, not of the block
                // that failed.
                co_return fail(ErrorKind::InvalidData,
                               fmt::format("decrypt error while reading: offset: {}, size: {}, cpherlen: {}",
                                           offset, size, cipher->size()));
            }
        }
        // A stored file shorter than its plain size promises ends the read
        // with what it holds.
        if (plain->size() <= within) break;
        // The slice ends at whichever comes first: the bytes this block holds, the request, the
        // block's edge or the file's plain size. All four are above zero here, so each turn moves
        // forward and the loop ends.
        const std::uint64_t take = std::min({plain->size() - within, remaining,
                                             info->block_size - within, plain_size - position});
        out.insert(out.end(), plain->begin() + static_cast<std::ptrdiff_t>(within),
                   plain->begin() + static_cast<std::ptrdiff_t>(within + take));
        remaining -= take;
        position += take;
    }
    co_return out;
}

}  // namespace cloudapi::vfs::crypt
