// The unlock state carried by the entries that show the objects of an
// unlocked encrypted folder, and the decryption of an encrypted entry's name
// into its decrypted view.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_error.hpp"
#include "entry.hpp"
#include "util/task.hpp"

namespace cloudapi {

inline constexpr std::string_view kEncryptedNameSuffix = ".tvcrypto";

struct CryptContext {
    // The folder password. A secret: it never reaches a log line.
    std::string password;
    // The cloud entry, with its encrypted name, that the decrypted entry stands for.
    Entry base_entry;
};

// The decrypted view of an encrypted cloud entry. Fails with InvalidInput
// "invalid file name" when the name does not end in ".tvcrypto". The name
// cipher belongs to the encrypted folders, which the system does not have
// yet: any other name fails with Unsupported "encrypted folders are not
// supported".
Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password);

// Reads plain bytes of the plain-data entry for the encrypting read.
using PlainReader = std::function<Task<Result<std::vector<std::uint8_t>>>(
    const Entry&, std::uint64_t offset, std::uint64_t length)>;

// The bytes [offset, offset + length) of the stored (encrypted) form of the
// plain-data entry's content, reading plain bytes through `reader`. The
// cipher belongs to the encrypted folders, which the system does not have
// yet: this fails with Unsupported "encrypted folders are not supported".
Task<Result<std::vector<std::uint8_t>>> read_encrypted_range(const CryptContext& context,
                                                             const Entry& plain,
                                                             std::uint64_t offset,
                                                             std::uint64_t length,
                                                             const PlainReader& reader);

}  // namespace cloudapi
