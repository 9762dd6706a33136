/*
 * Replays cloud activities on the local file tree. The activities are sorted by time, and one
 * Applier walks their items in turn, mapping each behavior string to an action and the action to a
 * create, move, delete or rename. Those steps turn an id into a path through the cache database,
 * find the entry at that path, change the tree and then wait for the pending listing writes. That
 * wait lets the next item's lookup see the change, so items must be applied one after another. The
 * tallies gather in the Applier, to be logged and returned at the end.
 */
#include "storages/api115/events/apply_events.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "vfs/provider/api.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115::events {

using cache::dir_cache::kExpiredInsertTime;
using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::clock;
using kit::filetime_from_system_clock;
using kit::filetime_from_unix_seconds;
using kit::spawn_blocking;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::entry::get_entry_path_from_db;
using vfs::fs::add_new_entry_to_cache;
using vfs::fs::delete_by_path;
using vfs::fs::rename_path_in_queue;
using vfs::provider::CloudEventsResult;

namespace {

constexpr std::string_view kRootId = "0";

// Create and CreateWithoutListing differ only in the init_listing flag that ends up at
// add_new_entry_to_cache.
enum class Action { Create, CreateWithoutListing, Move, Delete, Rename, Other };

Action action_of(std::string_view behavior_type) {
    if (behavior_type == "new_folder" || behavior_type == "upload_image_file" ||
        behavior_type == "upload_file" || behavior_type == "copy_folder" || behavior_type == "copy_file") {
        return Action::Create;
    }
    if (behavior_type == "receive_files") return Action::CreateWithoutListing;
    if (behavior_type == "move_file" || behavior_type == "move_image_file") return Action::Move;
    if (behavior_type == "delete_file") return Action::Delete;
    if (behavior_type == "rename_file" || behavior_type == "folder_rename") return Action::Rename;
    // The match is exact, so a type not named above ends here and apply drops it with a debug
    // line, without counting it as skipped.
    return Action::Other;
}

// A name the cloud can give one entry: never a path of its own.
bool is_safe_component(std::string_view name) {
    // The length 3 is given because the literal holds a NUL: a view built from the pointer alone
    // would stop before it, and names containing a NUL would pass. "", ".." and "a/b" are refused,
    // "..a" is accepted.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

FileTime filetime_of_seconds(std::uint64_t seconds) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamped before the cast, since a value above the signed maximum would turn negative: 2^64 -
    // 1 would become -1, one second before 1970.
    return filetime_from_unix_seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

// One run for one account. The name and user select the account whose recorded paths are looked
// up. The coroutines take the item by reference, so the caller has to keep the events alive until
// each apply has finished, as apply_cloud_events does by awaiting inside its loop.
class Applier {
public:
    Applier(std::string api_name, std::string api_user)
        : fs_(get_file_system()), api_name_(std::move(api_name)), api_user_(std::move(api_user)) {}

    Task<void> apply(const std::string& behavior_type, const LifeItemFile& item) {
        const Action action = action_of(behavior_type);
        if (action == Action::Other) {
            TV_DEBUG(kTarget, "ignore {} {}  {}", item.file_id, behavior_type, item.file_name);
            co_return;
        }
        // The account's root is no entry of its own listing: a delete would
        // drop it from the tree, a move would add a copy of it.
        if (item.file_id == kRootId) {
            TV_WARN(kTarget, "115 cloud events of {} ignored, the account's root: {}", behavior_type,
                    item.file_name);
            ++skipped_;
            co_return;
        }
        // A delete finds its entry by id alone and does not use the name, so a bad name does not
        // stop it. The other actions may join the name to a folder's path or give it to an entry,
        // where a separator or ".." would lead to another place in the tree.
        if (action != Action::Delete && !is_safe_component(item.file_name)) {
            TV_DEBUG(kTarget, "115 cloud events of {} skipped, not a file name: {}", behavior_type,
                     item.file_id);
            ++skipped_;
            co_return;
        }
        switch (action) {
            case Action::Create: co_await create(item, true); break;
            case Action::CreateWithoutListing: co_await create(item, false); break;
            case Action::Move: co_await move(item); break;
            case Action::Delete: co_await remove(item); break;
            case Action::Rename: co_await rename(item); break;
            case Action::Other: break;
        }
    }

    // The skipped tally goes to the log only; the returned counts do not carry it.
    CloudEventsResult finish() const {
        TV_INFO(kTarget, "115 {} cloud events: created {}, deleted {}, renamed {}, skipped {}", api_user_,
                counts_.created, counts_.deleted, counts_.renamed, skipped_);
        return counts_;
    }

private:
    // Waits for the database writes of the listings of these folders: the
    // next item's path comes from the database, which must show this change.
    Task<void> settle(std::vector<std::string> folders) {
        for (const auto& folder : folders) {
            // A path without a cached listing has nothing to wait for, which is why callers may
            // also pass the path of a plain file. The outcome of a write is dropped, so a failed
            // one does not stop the run.
            auto item = fs_->dir_cache.get_item(VPath(folder));
            if (!item) continue;
            for (const auto& writer : item->pending_writes) (void)co_await writer.join();
        }
    }

    // The path the directory cache's database records for an id; none when
    // it records none or cannot be read.
    Task<std::optional<std::string>> recorded_path(bool root_flag, std::string id) {
        // The lookup owns its strings because it runs through spawn_blocking, apart from this
        // coroutine; the members are copied since later items need them again.
        auto lookup = [name = api_name_, user = api_user_, root_flag, id = std::move(id)] {
            return get_entry_path_from_db(name, user, root_flag, id);
        };
        auto path = co_await spawn_blocking(std::move(lookup));
        if (!path) co_return std::nullopt;
        co_return *path;
    }

    // Whatever keeps the lookup from giving an entry ends as nullopt, so callers cannot tell an
    // absent path from a failed search. A recorded path may also have no entry in the tree, hence
    // the second check after recorded_path.
    Task<std::optional<EntryPtr>> find(std::string path) {
        auto found = co_await find_by_path_default(*fs_, std::move(path));
        if (!found) co_return std::nullopt;
        co_return *found;
    }

    // The folder that is to hold the item, or none (logged and counted).
    Task<std::optional<EntryPtr>> target_folder(const LifeItemFile& item, bool for_move) {
        // A parent id of "0" asks for the account's root by flag; other ids must already be
        // recorded. A folder created earlier in the same run qualifies once settle has waited for
        // its writes.
        auto path = co_await recorded_path(item.parent_id == "0", item.parent_id);
        if (!path) {
            if (for_move) {
                TV_INFO(kTarget, "115 cloud events of move file skipped, new parent not cached: {}",
                        item.parent_id);
            } else {
                TV_INFO(kTarget,
                        "115 cloud events of create file/folder skipped, parent not cached: {}/{} "
                        "create_time {} update_time {}",
                        item.parent_id, item.file_name, item.create_time, item.update_time);
            }
            ++skipped_;
            co_return std::nullopt;
        }
        auto folder = co_await find(*path);
        if (!folder) {
            if (for_move) {
                TV_DEBUG(kTarget, "115 cloud events of move file skipped, new parent not found: {}", *path);
            } else {
                TV_DEBUG(kTarget, "115 cloud events of create file/folder  skipped, parent not found: {}",
                         *path);
            }
            ++skipped_;
        }
        co_return folder;
    }

    // Adds the item under the folder unless its path is taken; whether it was.
    Task<bool> add_unless_present(const LifeItemFile& item, const EntryPtr& folder, bool init_listing) {
        const std::string target = VPath(folder->get_path()).join(item.file_name).str();
        // The path decides, not the id: an entry of the same name in this folder blocks the add
        // even if it has another id. This also makes a repeated create harmless, as the second one
        // finds the first.
        auto existing = co_await find(target);
        if (existing) co_return false;
        co_await add_new_entry_to_cache(*fs_, life_item_to_entry(item, *folder), init_listing);
        // The folder's listing gains the item, and the item may be a folder with a listing of its
        // own, so both paths are waited for.
        std::vector<std::string> touched{folder->get_path(), target};
        co_await settle(std::move(touched));
        co_return true;
    }

    Task<void> create(const LifeItemFile& item, bool init_listing) {
        auto folder = co_await target_folder(item, false);
        // target_folder has already logged and counted the miss; counting here would count it
        // twice.
        if (!folder) co_return;
        const bool added = co_await add_unless_present(item, *folder, init_listing);
        if (added) {
            ++counts_.created;
        } else {
            TV_DEBUG(kTarget, "115 cloud events of create file/folder skipped, already exists: {}",
                     VPath((*folder)->get_path()).join(item.file_name).str());
            ++skipped_;
        }
    }

    Task<void> move(const LifeItemFile& item) {
        // The old path is read before anything changes, and its absence is judged only once the
        // target folder is known to exist.
        auto old_path = co_await recorded_path(false, item.file_id);
        auto folder = co_await target_folder(item, true);
        if (!folder) co_return;
        // The item comes from a place the cache never recorded, so there is no old path to rename
        // from. It is added as a new entry but still counted as renamed, since the cloud reported
        // a move.
        if (!old_path) {
            const bool added = co_await add_unless_present(item, *folder, false);
            if (added) {
                ++counts_.renamed;
            } else {
                TV_DEBUG(kTarget, "115 cloud events of move file skipped, already exists: {}",
                         VPath((*folder)->get_path()).join(item.file_name).str());
                ++skipped_;
            }
            co_return;
        }
        const VPath old_vpath(*old_path);
        if (old_vpath.is_root()) {
            TV_DEBUG(kTarget, "115 cloud events of move file skipped, old parent not found: {}", *old_path);
            ++skipped_;
            co_return;
        }
        // Already in place: with "/115/b/x.txt" recorded and "/115/b" as the new parent there is
        // nothing to do. This is how a move that was applied before is recognised when it comes
        // again.
        if (old_vpath.parent() == VPath((*folder)->get_path())) {
            TV_DEBUG(kTarget, "115 cloud events of move file skipped, same parent: {}", *old_path);
            ++skipped_;
            co_return;
        }
        auto entry = co_await find(*old_path);
        if (!entry) {
            TV_DEBUG(kTarget, "115 cloud events of move file skipped, old file not found: {}", *old_path);
            ++skipped_;
            co_return;
        }
        ++counts_.renamed;
        (*entry)->set_parent(**folder);
        // Read after set_parent, so it gives the new place while old_path still holds the former
        // one; the rename needs both. Moving "/115/a/x.txt" to "/115/b" gives "/115/b/x.txt". The
        // entry keeps its own name here, and item.file_name is not applied.
        std::string new_path = (*entry)->get_path();
        co_await rename_path_in_queue(*fs_, *entry, *old_path, new_path, true);
        // Three listings can change: the folder left, the folder entered and, for a moved folder,
        // its own under the new path.
        std::vector<std::string> touched{old_vpath.parent().str(), (*folder)->get_path(), new_path};
        co_await settle(std::move(touched));
    }

    Task<void> remove(const LifeItemFile& item) {
        auto path = co_await recorded_path(false, item.file_id);
        // An id without a recorded path has nothing local to delete, so the event ends without a
        // log line or a skip count.
        if (!path) co_return;
        auto entry = co_await find(*path);
        if (!entry) {
            TV_DEBUG(kTarget, "115 cloud events of delete file skipped, file not found: {}", *path);
            ++skipped_;
            co_return;
        }
        ++counts_.deleted;
        TV_INFO(kTarget, "deleted {} from 115 cloud events", *path);
        // The bookkeeping of a delete marks every listing above the path
        // for a fetch, which this account can never serve: the listings
        // that were current stay current, since the delete is the change
        // the cloud made.
        std::vector<VPath> current;
        // Collected before the delete, because afterwards the expired mark no longer tells which
        // listings were current. For "/115/a/b/x.txt" the walk visits "/115/a/b", "/115/a" and
        // "/115", and stops at the root. Listings already expired are left out, so they stay due
        // for a fetch.
        for (VPath folder = VPath(*path).parent(); !folder.is_root(); folder = folder.parent()) {
            auto item = fs_->dir_cache.get_item(folder);
            if (item && item->insert_time != kExpiredInsertTime) current.push_back(folder);
        }
        co_await delete_by_path(*fs_, **entry, true);
        for (const auto& folder : current) {
            // Read anew after the delete, so that what is stored back is the listing as the delete
            // left it. A listing that has gone meanwhile is passed over.
            auto item = fs_->dir_cache.get_item(folder);
            if (!item) continue;
            co_await fs_->dir_cache.insert_entries_with_cached_item_into_db_internal(folder, item->children, false,
                                                                                     false, false);
        }
        std::vector<std::string> touched{VPath(*path).parent().str()};
        co_await settle(std::move(touched));
    }

    Task<void> rename(const LifeItemFile& item) {
        auto path = co_await recorded_path(false, item.file_id);
        if (!path) co_return;
        auto entry = co_await find(*path);
        if (!entry) {
            TV_DEBUG(kTarget, "115 cloud events of rename file skipped, file not found: {}", *path);
            ++skipped_;
            co_return;
        }
        // An entry that keeps no cloud name of its own is known by its name.
        std::string cloud_name = (*entry)->get_original_name();
        if (cloud_name.empty()) cloud_name = (*entry)->get_name();
        // The comparison uses the cloud's name, not the shown one, as the two may differ. A rename
        // to "b.txt" that arrives twice is applied once: the second time the original name is
        // already "b.txt".
        if (cloud_name == item.file_name) {
            TV_DEBUG(kTarget, "115 cloud events of rename file skipped, same name: {}", *path);
            ++skipped_;
            co_return;
        }
        ++counts_.renamed;
        (*entry)->set_name(item.file_name);
        // The cloud's name now: renaming back must not count as the same name.
        (*entry)->set_original_name(item.file_name);
        // Taken after set_name, so it ends in the new name, while path keeps the old one for the
        // rename below.
        std::string new_path = (*entry)->get_path();
        co_await rename_path_in_queue(*fs_, *entry, *path, new_path, true);
        // A rename stays in its folder, so one parent covers both the old and the new name.
        std::vector<std::string> touched{VPath(new_path).parent().str(), new_path};
        co_await settle(std::move(touched));
    }

    std::shared_ptr<VirtualFileSystem> fs_;
    std::string api_name_;
    std::string api_user_;
    CloudEventsResult counts_;
    std::int32_t skipped_ = 0;
};

}  // namespace

// The folder must have a storage, as its api pointer is dereferenced to make the entry. A
// file_type of 0 is a directory, and every other value becomes a regular file.
EntryPtr life_item_to_entry(const LifeItemFile& item, const Entry& folder) {
    EntryAttr attr;
    attr.id = item.file_id;
    attr.name = item.file_name;
    attr.filetype = item.file_type == 0 ? FileType::Directory : FileType::RegularFile;
    attr.size = item.file_size;
    attr.create_time = filetime_of_seconds(item.create_time);
    // The access time is the moment the event is applied, while the create and write times come
    // from the activity.
    attr.access_time = filetime_from_system_clock(clock().system_now());
    attr.write_time = filetime_of_seconds(item.update_time);
    auto storage = folder.get_api();
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), *storage));
    entry->set_hash(HashKind::Sha1, item.sha1);
    entry->set_optional_text(TextCell::CustomData, item.pick_code);
    // The cloud's name is kept apart from the shown name from the start, because rename compares
    // later events with it.
    entry->set_original_name(item.file_name);
    // The parent gives the entry its place in the tree; the entry is not in the folder's listing
    // until add_new_entry_to_cache puts it there.
    entry->set_parent(folder);
    return entry;
}

Task<CloudEventsResult> apply_cloud_events(std::string api_name, std::string api_user,
                                           std::vector<LifeItemFileList> events) {
    // Update times 20, 10, 10 are applied as 10, 10, 20, with the two tens in the order received.
    // A plain sort could swap them, and a delete might then run before the create it belongs to.
    std::stable_sort(events.begin(), events.end(),
                     [](const LifeItemFileList& a, const LifeItemFileList& b) {
                         return a.update_time < b.update_time;
                     });
    Applier applier(std::move(api_name), std::move(api_user));
    for (const auto& event : events) {
        for (const auto& item : event.items) {
            co_await applier.apply(event.behavior_type, item);
        }
    }
    co_return applier.finish();
}

}  // namespace cloudapi::storages::api115::events
