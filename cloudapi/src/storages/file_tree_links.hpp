// Everything the file tree calls above itself, installed in one step: the
// transfers' upload queue and download sessions, and the built-in storages.
// The service does it first thing at start-up, and so does every other
// program that builds a tree (the test and benchmark programs), before the
// tree is used.
#pragma once

namespace cloudapi::storages {

// Safe to call again.
void link_file_tree();

}  // namespace cloudapi::storages
