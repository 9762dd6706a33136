// What a move between accounts may delete of its source once its copies
// have ended: only the items it copied, each still as its copy read it
// (size and modification time), then the folders that are left empty.
// Everything else stays: an item whose copy was skipped or failed, a folder
// that could not be listed, a file changed since the walk met it, and every
// item the walk never met (added to the source meanwhile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/filetime.hpp"

namespace cloudapi::jobs {

using kit::FileTime;

// One item a move's walk found, as the walk saw it.
struct WalkedItem {
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    FileTime write_time = 0;
};

struct MovedSourceRemoval {
    // Files to delete when they are still as walked, in walk order.
    std::vector<WalkedItem> files;
    // Folders to delete when empty once the files are gone, deepest first;
    // a folder source last.
    std::vector<std::string> folders;
};

// The plan for `source` (a folder when `source_is_dir`): `walked` holds the
// items the walk found (a file source among them), `kept` the source paths
// that did not arrive. Kept items and whatever lies below them are left out;
// a kept path outside the source keeps everything.
MovedSourceRemoval moved_source_removal(const std::string& source, bool source_is_dir,
                                        const std::vector<WalkedItem>& walked,
                                        const std::vector<std::string>& kept);

}  // namespace cloudapi::jobs
