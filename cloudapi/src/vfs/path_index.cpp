/*
 * Keeps the map from virtual paths to shared entries and answers questions about whole subtrees by
 * walking it. Subtree changes select keys by their leading path, and a move computes each new key
 * with rebase_path.
 */
#include "vfs/path_index.hpp"

#include <utility>

#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs {

using kit::VPath;
using entry::EntryPtr;

void PathIndex::insert(const VPath& path, EntryPtr entry) {
    entries_.insert_or_assign(path, std::move(entry));
}

std::optional<EntryPtr> PathIndex::find(const VPath& path) const { return entries_.get(path); }

std::vector<std::pair<VPath, EntryPtr>> PathIndex::children_of(const VPath& folder) const {
    std::vector<std::pair<VPath, EntryPtr>> out;
    entries_.for_each([&](const VPath& path, const EntryPtr& entry) {
        // The root is never listed as a child, whatever its parent() gives.
        if (!path.is_root() && path.parent() == folder) out.emplace_back(path, entry);
    });
    return out;
}

std::vector<VPath> PathIndex::paths() const {
    std::vector<VPath> out;
    entries_.for_each([&](const VPath& path, const EntryPtr&) { out.push_back(path); });
    return out;
}

void PathIndex::remove_below(const VPath& path) {
    entries_.retain([&](const VPath& key, EntryPtr&) { return !key.starts_with(path); });
}

void PathIndex::move_below(const VPath& from, const VPath& to) {
    if (from == to) return;
    std::vector<VPath> keys;
    entries_.for_each([&](const VPath& key, const EntryPtr&) {
        if (key.starts_with(from)) keys.push_back(key);
    });
    // Each entry is taken out and put back in two steps, so a lookup in between can miss it. A key
    // removed since the walk is skipped, and an entry already at the target is replaced.
    for (const auto& key : keys) {
        auto entry = entries_.erase(key);
        if (entry) entries_.insert_or_assign(rebase_path(key, from, to), std::move(*entry));
    }
}

void PathIndex::remove(const VPath& path) { entries_.erase(path); }

// Keeps the components after the length of `from`: /a/b/c from /a to /x/y becomes /x/y/b/c. The
// caller must make sure that `path` starts with `from`, as nothing is checked here.
VPath rebase_path(const VPath& path, const VPath& from, const VPath& to) {
    VPath target = to;
    const auto& parts = path.components();
    for (std::size_t i = from.components().size(); i < parts.size(); ++i) {
        target = target.join(parts[i]);
    }
    return target;
}

PathIndex& path_index() { return get_file_system()->entries_by_path; }

}  // namespace cloudapi::vfs
