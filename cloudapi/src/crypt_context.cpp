#include "crypt_context.hpp"

namespace cloudapi {

Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password) {
    const std::string name = entry->get_name();
    if (!name.ends_with(kEncryptedNameSuffix)) {
        return fail(ErrorKind::InvalidInput, "invalid file name");
    }
    return fail(ErrorKind::Unsupported, "encrypted folders are not supported");
}

}  // namespace cloudapi
