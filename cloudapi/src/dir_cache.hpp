// The directory cache: the listings of folders fetched from their storages,
// kept so that a path resolves to the same entry objects until the folder is
// listed again, with the local changes (files created, deleted, renamed)
// applied to them in between. Listings live in memory only; a listing marked
// stale is fetched again by callers that check expiry.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "util/cell.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

class DirCache {
public:
    DirCache() = default;
    DirCache(const DirCache&) = delete;
    DirCache& operator=(const DirCache&) = delete;

    // The cached children of a folder; none when the folder is not cached,
    // or when `check_expiry` is set and its listing is stale.
    std::optional<std::vector<EntryPtr>> listing(const VPath& folder, bool check_expiry) const;
    // Replaces the folder's listing with a fresh one and sends a Created
    // event for each new name and a Deleted event for each name gone (none
    // for the first listing of a folder), with the event flag.
    void merge_listing(const VPath& folder, std::vector<EntryPtr> children, bool event_flag);
    // Puts the entry into the folder's cached listing, replacing a child of
    // the same name. A folder not cached stays so: its next listing asks
    // its storage and shows the whole folder.
    void add_item(const VPath& folder, EntryPtr entry);
    // Takes the child of that name out of the parent's listing; for a
    // folder also drops the listings below it.
    void remove_item(const VPath& parent, std::string_view name, bool is_folder);
    // Moves one child between listings (its entry already carries the new
    // name) and re-keys the listings below a folder that moved.
    void rename_entry(const VPath& old_path, const VPath& new_path);
    // Marks the folder's listing stale.
    void expire_item(const VPath& folder);

private:
    struct Listing {
        std::vector<EntryPtr> children;
        bool stale = false;
    };
    Cell<std::map<VPath, Listing>> listings_;
};

// The directory cache of the process-wide file system.
DirCache& dir_cache();

}  // namespace cloudapi
