// The unlock state carried by the entries that show the objects of an
// unlocked encrypted folder, and the decryption of an encrypted entry's name
// into its decrypted view.
#pragma once

#include <string>

#include "core_error.hpp"
#include "entry.hpp"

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

}  // namespace cloudapi
