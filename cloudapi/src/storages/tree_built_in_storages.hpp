// The default local-folder storage and the encrypted-folder storage as the
// file tree asks for them (see vfs/provider/built_in_storages.hpp).
#pragma once

#include "vfs/provider/built_in_storages.hpp"

namespace cloudapi::storages {

using vfs::provider::BuiltInStorages;
using vfs::provider::SharedProvider;

// get_local_fs_api and get_crypted_api, called anew each time.
class TreeBuiltInStorages : public BuiltInStorages {
public:
    SharedProvider local_folders() override;
    SharedProvider encrypted_folders() override;
};

}  // namespace cloudapi::storages
