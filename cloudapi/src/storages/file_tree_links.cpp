/*
 * Installs the transfer links, then registers a static storages object that is built on the first
 * call and reused by later ones.
 */
#include "storages/file_tree_links.hpp"

#include "storages/tree_built_in_storages.hpp"
#include "transfers/file_tree_links.hpp"
#include "vfs/provider/built_in_storages.hpp"

namespace cloudapi::storages {

using transfers::link_file_tree_to_transfers;

void link_file_tree() {
    link_file_tree_to_transfers();
    static TreeBuiltInStorages storages;
    vfs::provider::set_built_in_storages(storages);
}

}  // namespace cloudapi::storages
