// The file system's path index: virtual paths (compared component by
// component, "/" and "\" alike) of the entries written locally whose upload
// has not finished, mapped to their shared entries.
#pragma once

#include <cstddef>
#include <optional>

#include "entry.hpp"
#include "util/sharded_map.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

class PathIndex {
public:
    PathIndex() = default;
    PathIndex(const PathIndex&) = delete;
    PathIndex& operator=(const PathIndex&) = delete;

    // Sets the entry of the path; the entry it replaces is released.
    void insert(const VPath& path, EntryPtr entry);
    std::optional<EntryPtr> find(const VPath& path) const;
    std::size_t size() const { return entries_.size(); }

private:
    ShardedMap<VPath, EntryPtr> entries_;
};

// The path index of the process-wide file system.
PathIndex& path_index();

}  // namespace cloudapi
