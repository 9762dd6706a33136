/*
 * Stores and finds entries by virtual path, with one process-wide index built at the first
 * path_index() call.
 */
#include "path_index.hpp"

#include <utility>

namespace cloudapi {

void PathIndex::insert(const VPath& path, EntryPtr entry) {
    entries_.insert_or_assign(path, std::move(entry));
}

std::optional<EntryPtr> PathIndex::find(const VPath& path) const { return entries_.get(path); }

PathIndex& path_index() {
    static PathIndex index;
    return index;
}

}  // namespace cloudapi
