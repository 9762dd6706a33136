/*
 * Creates files and folders under a parent entry and makes them known to the tree.
 * create_file_entry settles the name against the parent's children, has the parent's storage make
 * the file through create_file_with_api, registers the result and ends by putting a handle in the
 * table. create_subdir does the like for a folder under that folder's operation lock, but hands
 * back an existing sub-folder instead of failing. In both, every refusal of a name comes before
 * the storage is asked to create, so a refused name leaves nothing behind.
 */
#include "vfs/entry/create.hpp"

#include <utility>

#include "vfs/provider/api.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/virtual_file_system.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/path_index.hpp"
#include "kit/async_mutex.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::vfs::entry {

using cache::dir_cache::dir_cache;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using fs::NameHold;
using fs::ProcessInfo;
using fs::hold_names;
using fs::log_operation_by_process;
using vfs::refuse_data_folder_name;

Task<Result<std::pair<std::uint64_t, EntryPtr>>> create_file_entry(const ProcessInfo& process,
                                                                   std::string path,
                                                                   std::uint32_t flags) {
    log_operation_by_process(*get_file_system(), "create_file", process, {path}, std::nullopt, false);
    // The name is held from the check to the entry's registration, so that
    // two creates of one new name never both find it free.
    std::vector<std::string> names{path};
    // A named local of the coroutine, so the hold lasts across each co_await below and ends on
    // whichever return is taken.
    const NameHold hold = co_await hold_names(std::move(names));
    auto parent_path = get_parent_path(path);
    if (!parent_path) {
        co_return fail(ErrorKind::NotFound,
                       "create_file " + debug_quoted(path) + " error: parent path not found");
    }
    const VPath written(path);
    // The root has no last component that could serve as a file name.
    if (written.is_root()) {
        co_return fail(ErrorKind::NotFound,
                       "create_file " + debug_quoted(path) + " error: filename not found");
    }
    auto parent = co_await find_by_path_default(*get_file_system(), *parent_path);
    if (!parent) co_return std::unexpected(parent.error());
    auto siblings =
        co_await children_meeting_name(*get_file_system(), *parent, written.file_name(), false, false, true);
    if (!siblings) co_return std::unexpected(siblings.error());
    auto named = target_for_name(*(*parent)->get_api(), *siblings, written.file_name());
    if (!named) co_return std::unexpected(std::move(named.error()));
    // From here on path carries the name settled on, which may differ from the one asked for. The
    // AlreadyExists text and the lookup after the creation both use this form.
    path = join_virtual_path((*parent)->get_path(), named->name);
    if (named->existing) {
        co_return fail(ErrorKind::AlreadyExists,
                       "create file " + debug_quoted(path) + " already exists");
    }
    const std::string& name = named->name;
    // This and the next two checks take the settled name, not the one asked for, since that is the
    // name the storage will be given.
    if (auto open = co_await refuse_inside_locked_folder(**parent, name); !open) {
        co_return std::unexpected(open.error());
    }
    if (auto open = refuse_data_folder_name(**parent, name); !open) {
        co_return std::unexpected(open.error());
    }
    if (auto fits = check_path_length(**parent, name); !fits) co_return std::unexpected(fits.error());
    // The number is drawn early because the storage's create_file needs it, but the table gets its
    // row only at the end. A failure in between therefore leaves no row for a file that was never
    // handed to the caller.
    const std::uint64_t fh = fh_table().next_fh();
    // The last two arguments ask for a local file and for the modified mark. Without the mark,
    // flush_entry_file would answer false for a new file closed without a write, and there would
    // be nothing to commit.
    auto created = co_await create_file_with_api(**parent, name, fh, flags, true, true);
    if (!created) co_return std::unexpected(created.error());
    EntryPtr file = std::move(*created);
    // The parent is set before the entry is passed to the provider's notice, the path index and
    // the cached listing, so none of them gets it detached.
    file->set_parent(**parent);
    auto notified = notify_provider_of_entry(**parent, file);
    if (!notified) co_return std::unexpected(notified.error());
    if (supports_http_read(*file)) index_entry_path(path_index(), file->get_path(), file);
    const auto parent_storage = (*parent)->get_entry_api();
    if (!parent_storage->is_local() && caches_listings(*parent_storage)) {
        co_await dir_cache().add_item(VPath((*parent)->get_path()), file, true);
    }
    // The entry is found again by its path, after the index and listing steps, so that the table
    // and the caller hold the one the tree answers with rather than the object the storage
    // returned.
    auto opened = co_await find_by_path_default(*get_file_system(), path);
    if (!opened) co_return std::unexpected(opened.error());
    TV_DEBUG("cloudapi::fs", "create_file insert_into_fh_table {} fh={}", debug_quoted(path), fh);
    // The row copies the shared pointer, so moving it into the returned pair leaves the table's
    // own in place.
    fh_table().insert(fh, OpenFile{process, *opened});
    co_return std::pair(fh, std::move(*opened));
}

Task<Result<EntryPtr>> create_file_with_api(const Entry& parent, std::string name,
                                            std::uint64_t fh, std::uint32_t flags,
                                            bool create_local, bool mark_modified) {
    const auto storage = parent.get_api();
    auto created = co_await storage->create_file(parent, std::move(name), fh, flags, create_local);
    if (!created) co_return created;
    // Set on the entry the storage returned, hence after the failure check; an error passes to the
    // caller unchanged.
    if (mark_modified) (*created)->set_shared_flag(FlagCell::Modified, true);
    co_return created;
}

Task<Result<std::pair<EntryPtr, bool>>> create_subdir(const Entry& folder, std::string name,
                                                      bool event_flag) {
    // The lock comes before the children are read: a list taken earlier could miss a folder made
    // while this call waited for its turn.
    auto guard = co_await folder.operation_lock().lock();
    auto children = co_await children_meeting_name(*get_file_system(), std::make_shared<Entry>(folder), name, false,
                                                   false, event_flag);
    if (!children) co_return std::unexpected(children.error());
    if (EntryPtr child = child_for_name(*children, name)) {
        if (!child->is_dir()) {
            co_return fail(ErrorKind::NotADirectory, name + " exists but not a directory");
        }
        // False tells the caller that the folder was there already and that no storage call was
        // made.
        co_return std::pair(std::move(child), false);
    }
    // A missing level of a longer path is a new name too.
    auto named = target_for_name(*folder.get_api(), *children, name);
    if (!named) co_return std::unexpected(std::move(named.error()));
    if (auto fits = check_path_length(folder, name); !fits) co_return std::unexpected(std::move(fits.error()));
    if (auto open = co_await refuse_inside_locked_folder(folder, name); !open) {
        co_return std::unexpected(open.error());
    }
    if (auto open = refuse_data_folder_name(folder, name); !open) co_return std::unexpected(open.error());
    const auto storage = folder.get_api();
    // The name is moved away here, so whatever needs it has to come before this call.
    auto made = co_await storage->create_folder(folder, std::move(name));
    if (!made) co_return std::unexpected(made.error());
    // Listed at once, while the lock is held, so that a creation waiting for
    // the lock finds this folder instead of making another.
    (*made)->set_parent(folder);
    if (caches_listings(*folder.get_entry_api())) {
        co_await dir_cache().add_item(VPath(folder.get_path()), *made, false);
    }
    co_return std::pair(std::move(*made), true);
}

Task<Result<provider::SpaceInfo>> get_entry_space_info(const Entry& entry) {
    const auto storage = entry.get_api();
    co_return co_await storage->get_space_info(entry);
}

}  // namespace cloudapi::vfs::entry
