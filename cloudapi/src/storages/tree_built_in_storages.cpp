/*
 * Answers the file tree's two storage requests by forwarding each to that storage's own getter; no
 * provider is held here.
 */
#include "storages/tree_built_in_storages.hpp"

#include "storages/apilocalfile.hpp"
#include "storages/crypted/crypted_api.hpp"

namespace cloudapi::storages {

using crypted::get_crypted_api;
using vfs::provider::SharedProvider;

SharedProvider TreeBuiltInStorages::local_folders() { return get_local_fs_api(); }

SharedProvider TreeBuiltInStorages::encrypted_folders() { return get_crypted_api(); }

}  // namespace cloudapi::storages
