// Reading the plaintext of an encrypted file: the header (read once, then
// kept with its derived key), one block for a writer, and byte ranges for
// every reader of a view entry.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/core_error.hpp"
#include "crypt/file_format.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::crypt {

using cloudapi::crypt::CryptInfo;
using kit::Result;
using kit::Task;
using entry::ReaderKind;

// The cached header, or the stored entry's first 44 bytes read through its
// open-file path with `fh`, as a read of `reader`. InvalidData "invalid
// crypt file header" when the stored file is shorter than a header.
Task<Result<CryptInfo>> read_crypt_header(const CryptContext& file, std::uint64_t fh,
                                          ReaderKind reader = ReaderKind::Own);

// The plaintext of block `index`: the pending block when one waits, else the
// stored block decrypted; nullopt when the stored file ends before it.
// InvalidData "decrypt error in get_buffer_by_block Error" when the block
// does not authenticate.
Task<Result<std::optional<std::vector<std::uint8_t>>>> get_buffer_by_block(const CryptContext& file,
                                                                            std::uint64_t fh,
                                                                            const CryptInfo& info,
                                                                            std::uint64_t index);

// The plaintext bytes [offset, min(offset + size, plain size)); blocks
// written but not yet sealed are read from the pending blocks. With `direct`
// the cipher blocks come straight from the storage (no download session),
// else through the stored entry's open-file path with `fh`. Every read of
// the stored entry is one of `reader`: a copy's failed reads do not count
// against the stored file for its own readers. A block that does not
// authenticate fails with InvalidData "decrypt error while reading:
// offset: {}, size: {}, cpherlen: {}".
Task<Result<std::vector<std::uint8_t>>> read_decrypted_range(const CryptContext& file, std::uint64_t fh,
                                                             std::uint64_t offset, std::uint64_t size,
                                                             bool direct, ReaderKind reader);

}  // namespace cloudapi::vfs::crypt
