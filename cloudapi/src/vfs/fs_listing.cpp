#include "vfs/fs_listing.hpp"

#include <span>
#include <utility>

#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/listing.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/path_index.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi {

namespace {

// The folder's cached listing when it may answer: never with force_refresh;
// a stale one only without check_expires. It may be partial.
Task<std::optional<CachedListing>> fresh_listing(VirtualFileSystem& fs, const VPath& path, bool force_refresh,
                                                 bool check_expires) {
    auto cached = co_await fs.dir_cache.get_cached_subfiles(path, force_refresh, check_expires);
    if (!cached || cached->stale) co_return std::nullopt;
    co_return cached;
}

// The first child whose name is the component (in the tree's form of
// names), taken as text; else the first whose own name has that form (see
// tree_target).
EntryPtr child_named(const std::vector<EntryPtr>& children, std::string_view component) {
    const std::string name = utf8_lossy(component);
    for (const auto& child : children) {
        if (child->get_name() == name) return child;
    }
    for (const auto& child : children) {
        const std::string own = child->get_name();
        if (has_unstored_form(own) && to_stored_name(own) == name) return child;
    }
    return nullptr;
}

bool has_file_name(const VPath& path) { return !path.is_root() && path.file_name() != ".."; }

// The path in the tree's form of names. An account's folder keeps the name
// it was added under until the root is listed, so a first component that
// the root's cached listing holds as it is stays as it is.
Task<VPath> tree_target(VirtualFileSystem& fs, std::string path) {
    VPath mapped(to_tree_path(path));
    const VPath given(path);
    if (given.is_root() || given.components().front() == mapped.components().front()) co_return mapped;
    const std::string& account = given.components().front();
    const auto root_listing = co_await fs.dir_cache.get_cached_subfiles(VPath(), false, false);
    if (!root_listing) co_return mapped;
    for (const auto& child : root_listing->children) {
        if (child->get_name() != account) continue;
        co_return VPath("/" + account + mapped.str().substr(1 + mapped.components().front().size()));
    }
    co_return mapped;
}

// Whether the path index adds entries to the folder's listing (files
// written here whose upload has not finished, search folders).
bool has_indexed_children(const Entry& folder) {
    return path_index().size() != 0 && !path_index().children_of(VPath(folder.get_path())).empty();
}

// The entries that names lead to from `folder` when its storage looks names
// up itself (local folders), made children as a fetched listing's are. It
// stops at a folder whose listing the path index adds to; empty when the
// storage cannot look names up or fails (its listing then tells).
Task<api::NamedSubfiles> look_up_names(const EntryPtr& folder, std::span<const std::string> names) {
    if (names.empty() || !folder->is_dir() || folder->get_crypt_context() || has_indexed_children(*folder)) {
        co_return api::NamedSubfiles{};
    }
    std::vector<std::string> wanted;
    wanted.reserve(names.size());
    for (const auto& name : names) wanted.push_back(utf8_lossy(name));
    const auto storage = folder->get_api();
    auto named = co_await storage->find_subfiles_by_names(*folder, wanted);
    if (!named) co_return api::NamedSubfiles{};
    EntryPtr parent = folder;
    std::size_t kept = 0;
    for (; kept < named->found.size(); ++kept) {
        if (kept > 0 && has_indexed_children(*parent)) break;
        const EntryPtr& child = named->found[kept];
        if (child->get_name() != wanted[kept]) child->set_name(wanted[kept]);
        child->set_parent(*parent);
        parent = child;
    }
    if (kept < named->found.size() || (kept > 0 && named->missing && has_indexed_children(*parent))) {
        named->found.resize(kept);
        named->missing = false;
    }
    co_return std::move(*named);
}

// The walk up: the nearest folder whose entry is known (a cached listing of
// any age holds it, else the root), the path reached there and the names
// below it down to `target`. A name missing from a partial listing may
// still be in the folder, so the walk goes on above it. `path` is the
// requested path the error texts name.
struct Walk {
    EntryPtr known;
    VPath reached;
    std::vector<std::string> pending;
};

Task<Result<Walk>> walk_up(VirtualFileSystem& fs, const VPath& target, const std::string& path) {
    Walk walk{nullptr, target, {}};
    while (!walk.known) {
        if (walk.reached.is_root()) {
            walk.known = fs.root;
            break;
        }
        if (!has_file_name(walk.reached)) co_return fail(ErrorKind::NotFound, "file_name not found");
        const VPath parent = walk.reached.parent();
        const std::string name(walk.reached.file_name());
        auto listing = co_await fresh_listing(fs, parent, false, false);
        if (listing) {
            walk.known = child_named(listing->children, name);
            if (!walk.known && !listing->partial) {
                co_return fail(ErrorKind::NotFound, "get_subfiles of " + debug_quoted(path) +
                                                        " error: not found " + debug_quoted(name) +
                                                        " under " + debug_quoted(parent.str()));
            }
            if (walk.known) break;
        }
        walk.pending.insert(walk.pending.begin(), name);
        walk.reached = parent;
    }
    co_return walk;
}

// The walk down to the entry of the last pending name: as many levels at a
// time as the storage looks names up, else one fetch per level. A missing
// last name fails with `missing_last` when one is given.
Task<Result<EntryPtr>> walk_down(VirtualFileSystem& fs, Walk walk, bool notify,
                                 std::optional<CoreError> missing_last) {
    const std::vector<std::string>& names = walk.pending;
    std::size_t next = 0;
    const auto missing = [&]() {
        if (missing_last && next + 1 == names.size()) return std::unexpected(*missing_last);
        return fail(ErrorKind::NotFound, "get_subfiles error: " + names[next] + " is not found in " +
                                             debug_quoted(walk.reached.str()));
    };
    while (next < names.size()) {
        const std::span<const std::string> below = std::span(names).subspan(next);
        auto named = co_await look_up_names(walk.known, below);
        for (auto& entry : named.found) {
            walk.known = std::move(entry);
            walk.reached = walk.reached.join(names[next]);
            ++next;
        }
        if (next == names.size()) break;
        if (named.missing) co_return missing();
        auto children = co_await fetch_and_cache_subfiles(fs, walk.known, notify);
        if (!children) co_return std::unexpected(children.error());
        EntryPtr child = child_named(*children, names[next]);
        if (!child) co_return missing();
        walk.known = std::move(child);
        walk.reached = walk.reached.join(names[next]);
        ++next;
    }
    co_return walk.known;
}

}  // namespace

Task<Result<std::vector<EntryPtr>>> get_subfiles(VirtualFileSystem& fs,
                                                 std::optional<ProcessInfo> process,
                                                 std::string path, bool force_refresh,
                                                 bool check_expires, bool notify) {
    if (process) log_operation_by_process(fs, "read_dir", *process, {path}, std::nullopt, true);
    const VPath target = co_await tree_target(fs, path);
    // A partial listing is not the folder's: the storage lists it.
    auto cached = co_await fresh_listing(fs, target, force_refresh, check_expires);
    if (cached && !cached->partial) co_return std::move(cached->children);
    auto walk = co_await walk_up(fs, target, path);
    if (!walk) co_return std::unexpected(walk.error());
    auto folder = co_await walk_down(fs, std::move(*walk), notify, std::nullopt);
    if (!folder) co_return std::unexpected(folder.error());
    co_return co_await fetch_and_cache_subfiles(fs, std::move(*folder), notify);
}

Task<Result<std::vector<EntryPtr>>> fetch_and_cache_subfiles(VirtualFileSystem& fs, EntryPtr folder,
                                                             bool notify) {
    if (!caches_listings(*folder->get_entry_api())) {
        const auto turn = co_await fs.shared_listings.take_turn(folder->get_path());
        auto children = co_await fetch_subfiles(*folder);
        if (!children) co_return children;
        for (const auto& child : *children) child->set_parent(*folder);
        *children = fs.shared_listings.share(*folder, std::move(*children));
        co_return children;
    }
    auto children = co_await fetch_subfiles(*folder);
    if (!children) co_return children;
    for (const auto& child : *children) child->set_parent(*folder);
    co_await fs.dir_cache.insert_entries_with_cached_item_into_db_internal(
        VPath(folder->get_path()), *children, is_search_result(*folder), notify, false);
    co_return children;
}

Task<Result<EntryPtr>> find_by_path(VirtualFileSystem& fs, std::string path, bool force_refresh,
                                    bool check_expires) {
    const VPath target = co_await tree_target(fs, path);
    if (target.is_root()) co_return fs.root;
    if (!has_file_name(target)) co_return fail(ErrorKind::NotFound, "file_name not found");
    const VPath parent_path = target.parent();
    const std::string parent = parent_path.str();
    const std::string name(target.file_name());
    CoreError not_found(ErrorKind::NotFound, "find by path: " + debug_quoted(path) +
                                                 " not found under " + debug_quoted(parent));
    // A partial listing (a folder never listed, holding an entry added to
    // it, such as a file still being made on its cloud) answers for its own
    // names; any other name is the storage's.
    const auto cached = co_await fresh_listing(fs, parent_path, force_refresh, check_expires);
    if (cached) {
        if (EntryPtr found = child_named(cached->children, name)) co_return found;
        if (!cached->partial) co_return std::unexpected(std::move(not_found));
    }
    auto walk = co_await walk_up(fs, parent_path, parent);
    if (!walk) co_return std::unexpected(walk.error());
    walk->pending.push_back(name);
    co_return co_await walk_down(fs, std::move(*walk), true, std::move(not_found));
}

Task<Result<EntryPtr>> find_by_path_default(VirtualFileSystem& fs, std::string path) {
    co_return co_await find_by_path(fs, std::move(path), false, false);
}

Task<std::string> find_cloud_root_entry(api::SharedProvider provider) {
    const std::string name = provider->api_name();
    const std::string user = provider->api_user();
    provider.reset();
    const std::string plain = "/" + name;
    auto found = co_await find_by_path_default(*get_file_system(), plain);
    if (!found) co_return plain;
    const auto owner = (*found)->get_api();
    if (owner->api_name() == name && owner->api_user() == user) co_return plain;
    co_return plain + "(" + user + ")";
}

Result<std::string> get_parent_path(std::string_view path) {
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0)
        return fail(ErrorKind::NotFound, "parent not found for path" + debug_quoted(path));
    std::size_t slash = end;
    while (slash > 0 && !is_separator(path[slash - 1])) --slash;
    // A relative single name has the empty path as its parent.
    if (slash == 0) return std::string();
    std::size_t parent_end = slash - 1;
    while (parent_end > 0 && is_separator(path[parent_end - 1])) --parent_end;
    if (parent_end == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, parent_end));
}

bool caches_listings(const api::CloudProvider& storage) {
    return storage.is_search() || !storage.bypass_dir_cache();
}

bool is_search_result(const Entry& entry) {
    std::optional<Entry> at = entry;
    while (at) {
        if (at->get_api()->is_search()) return true;
        at = at->get_parent();
    }
    return false;
}

}  // namespace cloudapi
