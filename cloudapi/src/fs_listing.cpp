/*
 * Resolves virtual paths by walking down from the root entry, one folder listing per component.
 * list_folder is the single place where a listing comes from the cache or the storage;
 * fs_get_subfiles chains it along the path, and find_by_path searches the parent's listing for the
 * last name.
 */
#include "fs_listing.hpp"

#include <utility>

#include "api/api.hpp"
#include "cloud_api_registry.hpp"
#include "dir_cache.hpp"
#include "entry/listing.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

namespace {

// The listing of one folder: from the cache when allowed, else fetched.
Task<Result<std::vector<EntryPtr>>> list_folder(const VPath& path, const EntryPtr& folder,
                                                bool force_refresh, bool check_expiry,
                                                bool event_flag) {
    const bool cached = caches_listings(*folder->get_entry_api());
    if (cached && !force_refresh) {
        if (auto listing = dir_cache().listing(path, check_expiry)) co_return std::move(*listing);
    }
    auto children = co_await fetch_subfiles(*folder);
    // An error leaves before the merge, so a failed fetch does not touch the cached listing.
    if (!children) co_return children;
    // Parents are set before the merge, so the entries handed to the cache already know their
    // folder.
    for (const auto& child : *children) child->set_parent(*folder);
    if (cached) dir_cache().merge_listing(path, *children, event_flag);
    co_return children;
}

}  // namespace

EntryPtr file_system_root() {
    // The static is initialised once, even with concurrent first callers, so all of them share one
    // root entry.
    static const EntryPtr root = [] {
        auto entry = std::make_shared<Entry>(Entry::new_root());
        // The root storage remembers the root first, before any account folder.
        (void)get_base_fs_api()->on_entry_created(entry);
        return entry;
    }();
    return root;
}

Task<Result<std::vector<EntryPtr>>> fs_get_subfiles(std::string path, bool force_refresh,
                                                     bool check_expiry, bool event_flag) {
    const VPath target(path);
    EntryPtr folder = file_system_root();
    // Holds the path of `folder` and must advance together with it, since list_folder uses it as
    // the cache key.
    VPath at;
    for (const auto& part : target.components()) {
        // Folders on the way are never force-refreshed: for "/a/b", only the listing of "/a/b"
        // itself obeys `force_refresh`, while `check_expiry` applies at each level.
        auto children = co_await list_folder(at, folder, false, check_expiry, event_flag);
        if (!children) co_return children;
        EntryPtr next;
        for (const auto& child : *children) {
            if (child->get_name() == part) {
                next = child;
                break;
            }
        }
        if (!next) {
            co_return fail(ErrorKind::NotFound,
                           "find by path: " + path + " not found under " + at.str());
        }
        folder = std::move(next);
        at = at.join(part);
    }
    co_return co_await list_folder(at, folder, force_refresh, check_expiry, event_flag);
}

Task<Result<EntryPtr>> find_by_path(std::string path) {
    const VPath target(path);
    // The root is in no listing, so it is answered before the parent is taken.
    if (target.is_root()) co_return file_system_root();
    const std::string parent = target.parent().str();
    // Expiry is not checked, so a stale cached listing is good enough to find an entry.
    auto children = co_await fs_get_subfiles(parent, false, false, false);
    if (!children) co_return std::unexpected(children.error());
    const std::string_view name = target.file_name();
    for (auto& child : *children) {
        if (child->get_name() == name) co_return std::move(child);
    }
    co_return fail(ErrorKind::NotFound, "find by path: " + path + " not found under " + parent);
}

Result<std::string> get_parent_path(std::string_view path) {
    // Trailing separators are ignored and both slash kinds count: "/a/b/" gives "/a", and "a"
    // gives an empty parent.
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    std::size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/' && path[slash - 1] != '\\') --slash;
    if (end == 0) return fail(ErrorKind::NotFound, "parent not found for path" + std::string(path));
    if (slash == 0) return std::string();
    std::size_t parent_end = slash - 1;
    // Skips repeated separators, so "/a//b" also gives "/a".
    while (parent_end > 0 && (path[parent_end - 1] == '/' || path[parent_end - 1] == '\\')) {
        --parent_end;
    }
    // Only separators precede the name, so the first one is returned as the root, in the path's
    // own slash style.
    if (parent_end == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, parent_end));
}

bool caches_listings(const api::CloudProvider& storage) {
    return storage.is_search() || !storage.bypass_dir_cache();
}

bool is_search_result(const Entry& entry) {
    // The walk starts at the entry itself and climbs until there is no parent, so an entry of
    // another storage below a search folder counts too.
    std::optional<Entry> at = entry;
    while (at) {
        if (at->get_api()->is_search()) return true;
        at = at->get_parent();
    }
    return false;
}

}  // namespace cloudapi
