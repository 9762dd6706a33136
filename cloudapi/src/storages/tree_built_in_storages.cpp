#include "storages/tree_built_in_storages.hpp"

#include "storages/apilocalfile.hpp"
#include "storages/crypted/crypted_api.hpp"

namespace cloudapi::api {

SharedProvider TreeBuiltInStorages::local_folders() { return get_local_fs_api(); }

SharedProvider TreeBuiltInStorages::encrypted_folders() { return get_crypted_api(); }

}  // namespace cloudapi::api
