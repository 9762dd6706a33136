// Writing and resizing encrypted files block by block. A complete block is
// sealed and written into the stored entry (its local temporary file) at
// once; a shorter one waits as plaintext among the file's pending blocks
// until more bytes arrive or the file is closed. Writes, length changes and
// the sealing at close of one file take turns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/core_error.hpp"
#include "crypt/file_format.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::crypt {

using cloudapi::crypt::CryptInfo;
using kit::Task;
using kit::VoidResult;

// Seals one plaintext block and writes it at its place in the stored entry.
Task<VoidResult> encrypt_block(const CryptContext& file, std::uint64_t fh, const CryptInfo& info,
                               std::span<const std::uint8_t> plain, std::uint64_t index);

// Writes plaintext at `offset`, filling a gap past the end with zeros.
Task<VoidResult> write_crypt_file(const CryptContext& file, std::uint64_t fh,
                                  std::span<const std::uint8_t> data, std::uint64_t offset);

// Sets the plaintext length; a shorter file cuts the stored entry (passing
// `flags` on), a longer one is filled with zeros.
Task<VoidResult> set_crypt_file_len(const CryptContext& file, std::uint64_t fh, std::uint64_t length,
                                    std::uint32_t flags);

// Seals and writes every non-empty pending block, then forgets them all.
// On a failure they all stay. They are written through the handle that
// wrote last while it is open (`fh` may be one opened for reading only).
// With `for_upload` the file is about to be queued for upload: the next
// change re-seals it under a new header.
Task<VoidResult> seal_pending_blocks(const CryptContext& file, std::uint64_t fh, bool for_upload);

// Seals the pending blocks (seal_pending_blocks) at the close of `fh`,
// which writes through it no more.
Task<VoidResult> seal_at_close(const CryptContext& file, std::uint64_t fh);

}  // namespace cloudapi::vfs::crypt
