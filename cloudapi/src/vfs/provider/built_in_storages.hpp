// The two storages every tree has without an account record: the default
// local-folder storage ("LocalFsAPI", user "/"), which also serves the local
// temporary files that entries write into, and the encrypted-folder storage
// ("CryptedAPI") behind every decrypted view. Both are storage kinds, which
// live above the tree: the tree holds this interface and the storages
// install theirs at start-up (see vfs/upload_queue.hpp for who installs it
// when); a call before that is a wiring fault of the program and ends it.
#pragma once

#include <string_view>

#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::provider {

inline constexpr std::string_view kCryptedApiName = "CryptedAPI";

class BuiltInStorages {
public:
    virtual ~BuiltInStorages() = default;

    // A handle of the default local-folder storage.
    virtual SharedProvider local_folders() = 0;
    // The encrypted-folder storage.
    virtual SharedProvider encrypted_folders() = 0;
};

// The installed storages.
BuiltInStorages& built_in_storages();
// Start-up: installs the storages the tree asks for; they must outlive
// every call.
void set_built_in_storages(BuiltInStorages& storages);

}  // namespace cloudapi::vfs::provider
