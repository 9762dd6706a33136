// The file tree calls up into the transfers through interfaces of its own;
// this installs the transfers' side of them. The service does it first
// thing at start-up, and so does every other program that builds a tree
// (the test and benchmark programs), before the tree is used.
#pragma once

namespace cloudapi {

// Gives the tree the upload queue and the download sessions. Safe to call
// again.
void link_file_tree_to_transfers();

}  // namespace cloudapi
