#include "vfs/fs_listing.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/listing.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/fs/process_log.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs {

using cache::dir_cache::CachedListing;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::debug_quoted;
using kit::fail;
using entry::Entry;
using entry::EntryPtr;
using entry::fetch_named_subfiles;
using entry::fetch_subfiles;
using fs::ProcessInfo;
using fs::log_operation_by_process;

namespace {

// The folder's cached listing when it may answer: never with force_refresh;
// a stale one only without check_expires. It may be partial.
Task<std::optional<CachedListing>> fresh_listing(VirtualFileSystem& fs, const VPath& path, bool force_refresh,
                                                 bool check_expires) {
    auto cached = co_await fs.dir_cache.get_cached_subfiles(path, force_refresh, check_expires);
    if (!cached || cached->stale) co_return std::nullopt;
    co_return cached;
}

// The child a path component opens (see child_for_name).
EntryPtr child_named(const std::vector<EntryPtr>& children, std::string_view component) {
    return entry::child_for_name(children, component);
}

bool has_file_name(const VPath& path) { return !path.is_root() && path.file_name() != ".."; }

// The children of `folder` a look-up of `written` meets: in a folder whose
// listings are not kept (a local folder), those bearing the names the
// rules try, each looked up alone where its storage can, so that a look-up
// costs no listing of the whole folder; else its fetched listing. `moving`
// meets no fresh copy of itself.
Task<Result<std::vector<EntryPtr>>> met_by_name(VirtualFileSystem& fs, const EntryPtr& folder,
                                                std::string_view written, bool notify, const Entry* moving) {
    if (!caches_listings(*folder->get_entry_api())) {
        auto named = co_await fetch_named_subfiles(*folder, entry::names_tried_for(written));
        if (named) {
            for (const auto& child : *named) child->set_parent(*folder);
            leave_out_data_folder(*folder, *named);
            if (moving != nullptr) {
                const std::string moving_id = moving->get_id();
                std::erase_if(*named, [&](const EntryPtr& child) {
                    return child.get() != moving && child->get_id() == moving_id;
                });
            }
            co_return named;
        }
        if (named.error().kind() != ErrorKind::Unsupported) co_return named;
    }
    co_return co_await fetch_and_cache_subfiles(fs, folder, notify);
}

// Where the walk to the folder at `target` ends: its acceptable cached
// listing (never a partial one), else its entry.
struct FolderReach {
    std::optional<std::vector<EntryPtr>> listing;
    EntryPtr folder;
};

Task<Result<FolderReach>> reach_folder(VirtualFileSystem& fs, const VPath& target, bool force_refresh,
                                       bool check_expires, bool notify) {
    const std::string path = target.str();
    // A partial listing is not the folder's: the storage lists it.
    auto cached = co_await fresh_listing(fs, target, force_refresh, check_expires);
    if (cached && !cached->partial) co_return FolderReach{std::move(cached->children), nullptr};

    // Up to the nearest folder whose entry is known: a cached listing of any
    // age holds it, else the root. A name missing from a partial listing
    // may still be in the folder, so the walk goes on above it.
    VPath current = target;
    std::vector<std::string> pending;
    EntryPtr known;
    while (!known) {
        if (current.is_root()) {
            known = fs.root;
            break;
        }
        if (!has_file_name(current)) co_return fail(ErrorKind::NotFound, "file_name not found");
        const VPath parent = current.parent();
        const std::string name(current.file_name());
        auto listing = co_await fresh_listing(fs, parent, false, false);
        if (listing) {
            known = child_named(listing->children, name);
            if (!known && !listing->partial) {
                co_return fail(ErrorKind::NotFound, "get_subfiles of " + debug_quoted(path) +
                                                        " error: not found " + debug_quoted(name) +
                                                        " under " + debug_quoted(parent.str()));
            }
            if (known) break;
        }
        pending.insert(pending.begin(), name);
        current = parent;
    }

    // Down again, one fetch (or one look-up) per missing level.
    VPath reached = current;
    for (const auto& name : pending) {
        auto children = co_await met_by_name(fs, known, name, notify, nullptr);
        if (!children) co_return std::unexpected(children.error());
        EntryPtr next = child_named(*children, name);
        if (!next) {
            co_return fail(
                ErrorKind::NotFound,
                "get_subfiles error: " + name + " is not found in " + debug_quoted(reached.str()));
        }
        known = std::move(next);
        reached = reached.join(name);
    }
    co_return FolderReach{std::nullopt, std::move(known)};
}

}  // namespace

Task<Result<std::vector<EntryPtr>>> get_subfiles(VirtualFileSystem& fs,
                                                 std::optional<ProcessInfo> process,
                                                 std::string path, bool force_refresh,
                                                 bool check_expires, bool notify) {
    if (process) log_operation_by_process(fs, "read_dir", *process, {path}, std::nullopt, true);
    auto reached = co_await reach_folder(fs, VPath(path), force_refresh, check_expires, notify);
    if (!reached) co_return std::unexpected(reached.error());
    if (reached->listing) co_return std::move(*reached->listing);
    co_return co_await fetch_and_cache_subfiles(fs, reached->folder, notify);
}

Task<Result<std::vector<EntryPtr>>> children_meeting_name(VirtualFileSystem& fs, const EntryPtr& folder,
                                                          std::string_view written, bool force_refresh,
                                                          bool check_expires, bool notify, const Entry* moving) {
    if (!caches_listings(*folder->get_entry_api())) co_return co_await met_by_name(fs, folder, written, notify, moving);
    co_return co_await get_subfiles(fs, std::nullopt, folder->get_path(), force_refresh, check_expires, notify);
}

Task<Result<std::vector<EntryPtr>>> fetch_and_cache_subfiles(VirtualFileSystem& fs, EntryPtr folder,
                                                             bool notify) {
    if (!caches_listings(*folder->get_entry_api())) {
        const auto turn = co_await fs.shared_listings.take_turn(folder->get_path());
        auto children = co_await fetch_subfiles(*folder);
        if (!children) co_return children;
        for (const auto& child : *children) child->set_parent(*folder);
        leave_out_data_folder(*folder, *children);
        *children = fs.shared_listings.share(*folder, std::move(*children));
        co_return children;
    }
    auto children = co_await fetch_subfiles(*folder);
    if (!children) co_return children;
    for (const auto& child : *children) child->set_parent(*folder);
    const VPath path(folder->get_path());
    co_await fs.dir_cache.insert_entries_with_cached_item_into_db_internal(path, *children,
                                                                           is_search_result(*folder), notify, false);
    // The merge keeps the tree's own entry of each listed child: the answer
    // is that (in the storage's order), not the storage's fresh copy, so a
    // file written here tells its new version until its upload ends.
    auto merged = co_await fs.dir_cache.get_cached_subfiles(path, false, false);
    if (!merged) co_return children;
    std::unordered_map<std::string, EntryPtr> kept;
    for (auto& child : merged->children) kept.emplace(child->get_qualified_id(), std::move(child));
    for (auto& child : *children) {
        const auto found = kept.find(child->get_qualified_id());
        if (found != kept.end()) child = found->second;
    }
    co_return children;
}

Task<Result<EntryPtr>> find_by_path(VirtualFileSystem& fs, std::string path, bool force_refresh,
                                    bool check_expires) {
    const VPath target(path);
    if (target.is_root()) co_return fs.root;
    if (!has_file_name(target)) co_return fail(ErrorKind::NotFound, "file_name not found");
    const std::string parent = target.parent().str();
    // An entry added to a folder never listed (a file still being made on
    // its cloud) is found where it was put; any other name is the storage's.
    const auto cached = co_await fresh_listing(fs, target.parent(), force_refresh, check_expires);
    if (cached && cached->partial) {
        if (EntryPtr found = child_named(cached->children, target.file_name())) co_return found;
    }
    auto reached = co_await reach_folder(fs, target.parent(), force_refresh, check_expires, true);
    if (!reached) co_return std::unexpected(reached.error());
    std::vector<EntryPtr> children;
    if (reached->listing) {
        children = std::move(*reached->listing);
    } else {
        auto met = co_await met_by_name(fs, reached->folder, target.file_name(), true, nullptr);
        if (!met) co_return std::unexpected(met.error());
        children = std::move(*met);
    }
    if (EntryPtr found = child_named(children, target.file_name())) co_return found;
    co_return fail(ErrorKind::NotFound, "find by path: " + debug_quoted(path) +
                                            " not found under " + debug_quoted(parent));
}

Task<Result<EntryPtr>> find_by_path_default(VirtualFileSystem& fs, std::string path) {
    co_return co_await find_by_path(fs, std::move(path), false, false);
}

Task<std::string> find_cloud_root_entry(provider::SharedProvider provider) {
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
    const auto is_separator = [](char c) { return c == '/'; };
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

bool caches_listings(const provider::CloudProvider& storage) {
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

}  // namespace cloudapi::vfs
