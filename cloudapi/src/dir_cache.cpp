/*
 * Keeps a single map from folder path to listing in a Cell, and each method does its work on the
 * map inside one with_read or with_write callback. Only merge_listing starts caching a folder; the
 * other writers change, re-key or drop listings that are already there. Entries that are replaced
 * or removed, and the change events, are dealt with after the callback has returned, which keeps
 * the callback itself short.
 */
#include "dir_cache.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "change_events.hpp"
#include "path_index.hpp"

namespace cloudapi {

std::optional<std::vector<EntryPtr>> DirCache::listing(const VPath& folder,
                                                       bool check_expiry) const {
    return listings_.with_read(
        [&](const std::map<VPath, Listing>& all) -> std::optional<std::vector<EntryPtr>> {
            const auto it = all.find(folder);
            if (it == all.end() || (check_expiry && it->second.stale)) return std::nullopt;
            // Copies the vector of pointers, so later changes to the cached listing do not alter
            // what the caller holds.
            return it->second.children;
        });
}

void DirCache::merge_listing(const VPath& folder, std::vector<EntryPtr> children,
                             bool event_flag) {
    // Filled before the children are moved into the map. A name that occurs twice is kept once,
    // with the kind of its first child, and so gives one event.
    std::map<std::string, bool> fresh;
    for (const auto& child : children) fresh.emplace(child->get_name(), child->is_dir());
    std::optional<std::vector<EntryPtr>> old;
    listings_.with_write([&](std::map<VPath, Listing>& all) {
        const auto it = all.find(folder);
        // The old children are moved out for the comparison below; the listing they leave empty is
        // overwritten on the next line, which also clears the stale flag.
        if (it != all.end()) old = std::move(it->second.children);
        all.insert_or_assign(folder, Listing{std::move(children), false});
    });
    if (!old) return;
    std::set<std::string> before;
    // Only names are compared. With a and b before and b and c now, this sends Deleted for a and
    // then Created for c; b sends nothing, even if it turned from a file into a folder.
    for (const auto& child : *old) {
        std::string name = child->get_name();
        if (!fresh.contains(name)) {
            send_change_event({ChangeKind::Deleted, folder.join(name).str(), {}, child->is_dir()},
                              event_flag);
        }
        before.insert(std::move(name));
    }
    for (const auto& [name, is_folder] : fresh) {
        if (before.contains(name)) continue;
        send_change_event({ChangeKind::Created, folder.join(name).str(), {}, is_folder},
                          event_flag);
    }
}

void DirCache::add_item(const VPath& folder, EntryPtr entry) {
    const std::string name = entry->get_name();
    std::vector<EntryPtr> replaced;
    listings_.with_write([&](std::map<VPath, Listing>& all) {
        const auto listing = all.find(folder);
        if (listing == all.end()) return;
        auto& children = listing->second.children;
        const auto it = std::find_if(children.begin(), children.end(),
                                     [&](const EntryPtr& c) { return c->get_name() == name; });
        if (it == children.end()) {
            children.push_back(std::move(entry));
        } else {
            // The new entry takes the old one's position, and the old pointer is kept in a local
            // so that it is released only after the callback.
            replaced.push_back(std::exchange(*it, std::move(entry)));
        }
    });
}

void DirCache::remove_item(const VPath& parent, std::string_view name, bool is_folder) {
    const VPath path = parent.join(name);
    std::vector<EntryPtr> dropped;
    listings_.with_write([&](std::map<VPath, Listing>& all) {
        if (const auto it = all.find(parent); it != all.end()) {
            auto& children = it->second.children;
            // Goes through all children instead of stopping at the first match, so duplicates of
            // the name go too.
            for (auto c = children.begin(); c != children.end();) {
                if ((*c)->get_name() == name) {
                    dropped.push_back(std::move(*c));
                    c = children.erase(c);
                } else {
                    ++c;
                }
            }
        }
        if (!is_folder) return;
        std::erase_if(all, [&](const auto& item) { return item.first.starts_with(path); });
    });
}

void DirCache::rename_entry(const VPath& old_path, const VPath& new_path) {
    // The root has no parent listing to move it out of and no name of its own, so such a rename
    // changes nothing.
    if (old_path.is_root() || new_path.is_root()) return;
    const VPath old_parent = old_path.parent();
    const VPath new_parent = new_path.parent();
    const std::string old_name(old_path.file_name());
    const std::string new_name(new_path.file_name());
    listings_.with_write([&](std::map<VPath, Listing>& all) {
        EntryPtr moved;
        if (const auto it = all.find(old_parent); it != all.end()) {
            auto& children = it->second.children;
            const auto c = std::find_if(children.begin(), children.end(), [&](const EntryPtr& e) {
                // The entry may already carry the new name when this runs, so either name
                // identifies it in the old parent.
                return e->get_name() == old_name || e->get_name() == new_name;
            });
            if (c != children.end()) {
                moved = std::move(*c);
                children.erase(c);
            }
        }
        if (moved) {
            // When the new parent is not cached the entry is simply dropped; the next listing of
            // that folder will show it.
            if (const auto it = all.find(new_parent); it != all.end()) {
                auto& children = it->second.children;
                // A child already at the destination under this name is replaced by the moved one.
                std::erase_if(children, [&](const EntryPtr& e) { return e->get_name() == new_name; });
                children.push_back(std::move(moved));
            }
        }
        // Map keys cannot be changed in place, so the listings are taken out, given their new
        // paths and put back after the loop, which therefore never meets a key it has just added.
        // Moving /a to /b turns the key /a/sub into /b/sub; a listing already stored under that
        // key is overwritten, and the stale flag moves along.
        std::vector<std::pair<VPath, Listing>> below;
        for (auto it = all.begin(); it != all.end();) {
            if (it->first.starts_with(old_path)) {
                below.emplace_back(rebase_path(it->first, old_path, new_path),
                                   std::move(it->second));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, listing] : below) all.insert_or_assign(std::move(path), std::move(listing));
    });
}

void DirCache::expire_item(const VPath& folder) {
    listings_.with_write([&](std::map<VPath, Listing>& all) {
        // The children stay, so callers that do not check expiry still get them until
        // merge_listing replaces the listing.
        if (const auto it = all.find(folder); it != all.end()) it->second.stale = true;
    });
}

DirCache& dir_cache() {
    static DirCache cache;
    return cache;
}

}  // namespace cloudapi
