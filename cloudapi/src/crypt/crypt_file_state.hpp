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
#include "util/cell.hpp"

namespace cloudapi::crypt {

struct CryptFileState {
    Cell<std::string> plain_name;
    // Empty until the header is first read; filled from the start for files
    // the system creates.
    Cell<std::optional<CryptInfo>> header_cache;
    Cell<std::uint64_t> plain_size{0};
    // Plaintext blocks, by block index, that wait to be sealed.
    Cell<std::map<std::uint64_t, std::vector<std::uint8_t>>> pending_blocks;
};

}  // namespace cloudapi::crypt
