// The stored form of a plaintext source, made on demand for an upload into
// an unlocked encrypted folder: the header, then each block of the source
// sealed as it is read. Nothing is kept between calls; a block's key and
// nonce are fixed, so the same source block always seals to the same bytes.
#include <algorithm>

#include "crypt/block_cipher.hpp"
#include "crypt/file_format.hpp"
#include "vfs/crypt/crypt_context.hpp"

namespace cloudapi::vfs::crypt {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using entry::Entry;

Task<Result<std::vector<std::uint8_t>>> read_encrypted_range(const CryptContext& context,
                                                             const Entry& plain,
                                                             std::uint64_t offset,
                                                             std::uint64_t length,
                                                             const PlainReader& reader) {
    // The header is made with the destination. Reading it from the stored
    // entry would come back here (its reads are this very function) without
    // end, so a destination without one has no stored form to give.
    const auto info = context.state->header_cache.get();
    if (!info) co_return fail(ErrorKind::InvalidData, "invalid crypt file header");
    std::vector<std::uint8_t> out;
    std::uint64_t produced = 0;
    if (offset < cloudapi::crypt::kHeaderSize) {
        const std::uint64_t end = std::min<std::uint64_t>(cloudapi::crypt::kHeaderSize, offset + length);
        out.insert(out.end(), info->header.begin() + static_cast<std::ptrdiff_t>(offset),
                   info->header.begin() + static_cast<std::ptrdiff_t>(end));
        produced = end - offset;
    }
    while (produced < length) {
        const std::uint64_t p = offset + produced - cloudapi::crypt::kHeaderSize;
        const std::uint64_t index = p / info->cipher_block_size;
        const std::uint64_t within = p % info->cipher_block_size;
        auto block = co_await reader(plain, index * cloudapi::crypt::kBlockSize, cloudapi::crypt::kBlockSize);
        if (!block) co_return fail(block.error());
        if (block->empty()) break;
        auto sealed = cloudapi::crypt::seal_block(*info, *block, index);
        if (!sealed) co_return fail(sealed.error());
        if (within >= sealed->size()) break;
        const std::uint64_t take = std::min<std::uint64_t>(length - produced, sealed->size() - within);
        out.insert(out.end(), sealed->begin() + static_cast<std::ptrdiff_t>(within),
                   sealed->begin() + static_cast<std::ptrdiff_t>(within + take));
        produced += take;
    }
    co_return out;
}

}  // namespace cloudapi::vfs::crypt
