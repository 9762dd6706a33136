// The file tree calls up into the transfers through interfaces of its own;
// this installs the transfers' side of them. link_file_tree (storages/)
// calls it with the rest of what the tree calls above itself.
#pragma once

namespace cloudapi::transfers {

// Gives the tree the upload queue and the download sessions. Safe to call
// again.
void link_file_tree_to_transfers();

}  // namespace cloudapi::transfers
