// The file system's path index: virtual paths (compared component by
// component, "/" and "\" alike) mapped to shared entries that the tree
// registers (files written here whose upload has not finished, search
// results, reloaded uploads). The map keeps those entries alive.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vfs/entry/entry.hpp"
#include "kit/sharded_map.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::vfs {

using kit::ShardedMap;
using kit::VPath;
using entry::EntryPtr;

class PathIndex {
public:
    PathIndex() = default;
    PathIndex(const PathIndex&) = delete;
    PathIndex& operator=(const PathIndex&) = delete;

    // Sets the entry of the path; the entry it replaces is released.
    void insert(const VPath& path, EntryPtr entry);
    std::optional<EntryPtr> find(const VPath& path) const;
    std::size_t size() const { return entries_.size(); }

    // A copy of the pairs whose path's parent is `folder` (one scan of the
    // whole index, shard by shard).
    std::vector<std::pair<VPath, EntryPtr>> children_of(const VPath& folder) const;
    // Every registered path, shard by shard, in no particular order.
    std::vector<VPath> paths() const;
    // Removes the path and every path below it.
    void remove_below(const VPath& path);
    // Moves the path and every path below it to the same place under `to`
    // (the walk collects the keys, then each is moved on its own).
    void move_below(const VPath& from, const VPath& to);
    void remove(const VPath& path);

private:
    ShardedMap<VPath, EntryPtr> entries_;
};

// The path index of the process-wide file system.
PathIndex& path_index();

// `path`, which lies at or below `from`, moved to the same place below `to`.
VPath rebase_path(const VPath& path, const VPath& from, const VPath& to);

}  // namespace cloudapi::vfs
