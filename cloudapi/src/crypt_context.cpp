/*
 * Looks only at the suffix of an entry's name and otherwise answers Unsupported; the password, the
 * context and the reader are not used.
 */
#include "crypt_context.hpp"

namespace cloudapi {

Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password) {
    const std::string name = entry->get_name();
    // Checked first, so a name without the suffix gets InvalidInput and not Unsupported.
    if (!name.ends_with(kEncryptedNameSuffix)) {
        return fail(ErrorKind::InvalidInput, "invalid file name");
    }
    return fail(ErrorKind::Unsupported, "encrypted folders are not supported");
}

Task<Result<std::vector<std::uint8_t>>> read_encrypted_range(const CryptContext&, const Entry&,
                                                             std::uint64_t, std::uint64_t,
                                                             const PlainReader&) {
    co_return fail(ErrorKind::Unsupported, "encrypted folders are not supported");
}

}  // namespace cloudapi
