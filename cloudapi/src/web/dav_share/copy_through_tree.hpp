// A /dav COPY of a file or a folder that no storage copies by itself
// (within a WebDAV account, or to another account), made before the
// answer: a 2xx tells the client that the copy exists.
#pragma once

#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/fs/process_info.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::web::dav_share {

using kit::Task;
using kit::VoidResult;

// Reads the file at `from` through the tree and writes it into a new file
// whose close records its upload (tree paths); a `folder` is made anew with
// every folder and file below it copied so (at most 256 levels deep). With
// `replace`, the entry at `to` is replaced only by the finished copy: the
// copy is made under a hidden name beside it (recorded in set_aside.json
// meanwhile, so that a crash leaves nothing in the listing) and renamed
// over it, a copied folder replacing a folder whole; a copy that fails is
// removed and `to` stays as it was.
Task<VoidResult> copy_through_tree(std::shared_ptr<vfs::VirtualFileSystem> fs, vfs::fs::ProcessInfo process,
                                   std::string from, std::string to, bool folder, bool replace);

}  // namespace cloudapi::web::dav_share
