// The mutable encryption state of one encrypted file or folder, shared by
// its view entry and every operation in progress on it: the plain name, the
// header cache, the plain size and the plaintext blocks waiting to be sealed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypt/file_format.hpp"
#include "kit/async_mutex.hpp"
#include "kit/cell.hpp"

namespace cloudapi::crypt {

using kit::AsyncMutex;
using kit::Cell;

struct CryptFileState {
    Cell<std::string> plain_name;
    // Empty until the header is first read; filled from the start for files
    // the system creates.
    Cell<std::optional<CryptInfo>> header_cache;
    Cell<std::uint64_t> plain_size{0};
    // Plaintext blocks, by block index, that wait to be sealed.
    Cell<std::map<std::uint64_t, std::vector<std::uint8_t>>> pending_blocks;
    // Writes, length changes and the sealing at close of one file take
    // turns, so that two writes into one block never start from the same
    // old contents.
    AsyncMutex write_lock;
    // The handle of the last write or length change while it is open.
    // Pending blocks are sealed through it: the file may be committed
    // through a handle opened only for reading, whose stored file takes no
    // writes.
    Cell<std::optional<std::uint64_t>> writer_fh;
    // True while no block sealed under the cached header can have left the
    // machine (a file created here and not closed since). Block nonces
    // follow from the header nonce and the block index, so a block changed
    // after a version may have been uploaded must not be sealed again
    // under the same header: the file is re-sealed under a new one first.
    Cell<bool> header_unpublished{false};
};

}  // namespace cloudapi::crypt
