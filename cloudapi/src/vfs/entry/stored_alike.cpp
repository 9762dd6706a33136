/*
 * Reduces each entry to the storage and password its object really has, then compares the two
 * pairs.
 */
#include "vfs/entry/stored_alike.hpp"

#include <optional>
#include <string>

#include "vfs/crypt/crypt_context.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

namespace {

struct StoredForm {
    provider::SharedProvider storage;
    // The password of the encrypted folder the object is sealed in, if any.
    std::optional<std::string> password;
};

StoredForm stored_form(const Entry& entry) {
    if (const auto context = entry.get_crypt_context()) {
        return {context->base_entry.get_api(), context->password};
    }
    return {entry.get_api(), std::nullopt};
}

}  // namespace

bool stored_alike(const Entry& entry, const Entry& folder) {
    const StoredForm from = stored_form(entry);
    const StoredForm to = stored_form(folder);
    // An empty password equals only another empty one, so a plain and a sealed object never match,
    // even on one account; two sealed ones need equal passwords.
    return from.storage->is_same_api(to.storage->api_name(), to.storage->api_user()) &&
           from.password == to.password;
}

}  // namespace cloudapi::vfs::entry
