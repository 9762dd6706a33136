/*
 * Makes folders and files in the tree and keeps the directory cache in step with them. A folder
 * path is built from the root downwards, one component at a time, with each new level logged and
 * announced before the next is tried. A storage's root is attached as a folder under an existing
 * parent, by way of the cache and without a request to create it. An entry made elsewhere can be
 * put into the cache and announced, while creating a file is passed on to the entry layer.
 */
#include "vfs/fs/create.hpp"

#include <utility>

#include "vfs/change_events.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/filetime.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::debug_quoted;
using kit::fail;
using kit::utf8_lossy;
using entry::Entry;
using entry::EntryAttr;
using entry::EntryPtr;
using entry::FileType;
using entry::create_file_entry;
using entry::create_subdir;
using entry::notify_provider_of_entry;

Task<Result<EntryPtr>> create_dir(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                                  bool notify_drives) {
    auto existing = co_await find_by_path(fs, path, false, true);
    if (existing) {
        // A folder that is already there counts as success, and nothing is logged or announced.
        if ((*existing)->is_dir()) co_return existing;
        co_return fail(ErrorKind::IsARegularFile,
                       "create dir " + debug_quoted(path) + ", it exitsts and is a regular file");
    }
    // Only a clear "not found" leads to creating. After another error the folder might exist, so
    // that error is returned instead.
    if (existing.error().kind() != ErrorKind::NotFound) co_return existing;

    auto root = co_await find_by_path(fs, "/", false, true);
    if (!root) co_return root;
    EntryPtr current = std::move(*root);
    const VPath target(path);
    // For "/a/b/c" with "/a" present, the first round only steps into a, and the next two create b
    // and c. If c fails, b remains.
    for (const auto& component : target.components()) {
        auto made = co_await create_subdir(*current, utf8_lossy(component), notify_drives);
        if (!made) co_return std::unexpected(made.error());
        auto [child, created] = std::move(*made);
        if (created) {
            // create_subdir has put the folder into its parent's cached
            // listing while it held the parent's lock.
            child->set_parent(*current);
            (void)notify_provider_of_entry(*current, child);
            // Read after set_parent, since the log and the event both need the folder's full path.
            const std::string child_path = child->get_path();
            log_operation_by_process(fs, "mkdir", process, {child_path}, std::nullopt, false);
            co_await announce_change(fs, ChangeEvent::created(child_path, true), notify_drives);
        }
        // The child becomes the parent of the next round, whether it was found or created.
        current = std::move(child);
    }
    co_return current;
}

Task<Result<EntryPtr>> create_dir_with_api(VirtualFileSystem& fs, std::string path,
                                           provider::SharedProvider provider) {
    // The parent must exist already; unlike create_dir, this function does not build missing
    // levels.
    auto parent = get_parent_path(path);
    if (!parent) {
        co_return fail(ErrorKind::NotFound, "create_dir_with_api " + debug_quoted(path) +
                                                " but parent path is not found");
    }
    auto parent_entry = co_await find_by_path_default(fs, *parent);
    if (!parent_entry) co_return parent_entry;
    const VPath target(path);
    // A root or a path ending in ".." has no name to give the new folder.
    if (target.is_root() || target.file_name() == "..") {
        co_return fail(ErrorKind::NotFound, "file_name not found");
    }
    auto folder = std::make_shared<Entry>(Entry::new_with_qualified_id(
        EntryAttr::make(provider->root_id(), utf8_lossy(target.file_name()), FileType::Directory),
        *provider));
    provider.reset();
    folder->set_parent(**parent_entry);
    auto notified = notify_provider_of_entry(**parent_entry, folder);
    // Checked before the cache is touched, so a folder that could not be registered never shows up
    // in the listing.
    if (!notified) co_return std::unexpected(notified.error());
    co_await fs.dir_cache.add_item(VPath(*parent), folder, is_search_result(*folder));
    // Looks the folder up again by path, so the caller gets the entry the tree now shows, or the
    // error if it cannot be found.
    co_return co_await find_by_path_default(fs, path);
}

Task<void> add_new_entry_to_cache(VirtualFileSystem& fs, EntryPtr entry, bool init_listing) {
    const VPath path(entry->get_path());
    // The root has no parent listing to be added to, so it is neither cached nor announced here.
    if (path.is_root()) co_return;
    const bool is_dir = entry->is_dir();
    co_await fs.dir_cache.add_item(path.parent(), entry, false);
    // Files have no listing of their own. For a folder, an empty set of entries is stored under
    // its path.
    if (init_listing && is_dir) {
        co_await fs.dir_cache.insert_entries_with_cached_item_into_db_internal(path, {}, false,
                                                                               false, true);
    }
    // Sent last, so that a listener who looks the entry up finds it in the cache.
    send_change_event(fs, ChangeEvent::created(path.str(), is_dir), true);
}

Task<Result<std::pair<std::uint64_t, EntryPtr>>> create_file(VirtualFileSystem& fs,
                                                             ProcessInfo process, std::string path,
                                                             std::uint32_t flags) {
    (void)fs;
    co_return co_await create_file_entry(process, std::move(path), flags);
}

}  // namespace cloudapi::vfs::fs
