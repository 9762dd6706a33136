// Merging a freshly fetched listing into the directory cache.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cache/dir_cache/dir_cache.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "cache/dir_cache/log_target.hpp"

namespace cloudapi::cache::dir_cache {

using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using vfs::ChangeEvent;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryData;
using vfs::entry::EntryPtr;
using vfs::entry::FlagCell;
using vfs::entry::TextCell;

namespace {


// Keeps both paths as text, since the entry that gave the old path takes its new name soon after
// the record is made.
struct RenameRecordInMemory {
    std::string old_path;
    std::string new_path;
    bool is_dir = false;
};

// Copies the optional text of `cell` from `fetched` into `old` when it
// differs; true when it did.
bool sync_text(Entry& old, TextCell cell, const std::optional<std::string>& was,
               const std::optional<std::string>& now) {
    if (was == now) {
        return false;
    }
    // A missing fetched value clears the cell instead of storing an empty text, so "no value" and
    // "empty value" stay apart and the next comparison finds them equal.
    if (now) {
        old.set_optional_text(cell, *now);
    } else {
        old.clear_optional_text(cell);
    }
    return true;
}

// Builds the id, api_name and api_user triple by which the SQL of this folder finds a row of the
// files table.
FileRowKey row_key(const Entry& entry) {
    EntryData row = entry.to_entry_data();
    return {std::move(row.id), std::move(row.api_name), std::move(row.api_user)};
}

}  // namespace

// Compares the fetched listing with the cached one by qualified id and works in two stages. The
// first brings memory up to date and collects what was inserted, changed, renamed and removed; the
// second writes those collections to the database in one body. Nothing is returned to the caller:
// a failed write is only logged, and the merged listing in memory stays as it is.
Task<void> DirCache::insert_entries_with_cached_item_into_db_internal(
    const VPath& path, std::vector<EntryPtr> entries, bool memory_only, bool notify,
    bool only_if_absent) {
    // A listing missing from memory is first looked for in the database, so that the comparison
    // below has old children to work with. The result of the load is ignored, because the return
    // value of map_.update tells whether a listing is there.
    const std::string key = path.str();
    if (!map_.contains(key) && persistence_on()) {
        (void)co_await load_items_from_db(path);
    }
    // One time serves both the listing in memory and its cached_item row, so the two agree on the
    // age of the listing.
    const FileTime at = now();

    std::vector<EntryPtr> changed;
    std::vector<EntryPtr> inserted;
    std::vector<RenameRecordInMemory> renames;
    std::vector<VPath> expire_paths;
    std::vector<FileRowKey> removed_keys;
    std::vector<std::string> removed_paths;
    std::vector<ChangeEvent> deleted_events;
    std::vector<ChangeEvent> created_events;
    std::vector<ChangeEvent> renamed_events;

    // The callback only edits this one listing and fills the vectors above. Work that touches
    // other listings, awaits or sends events waits until the callback has returned; being a plain
    // lambda, it could not await expire_item in any case.
    const bool present = map_.update(key, [&](CachedItem& item) {
        // An existing listing is left untouched here, and the check after the update then ends the
        // whole merge.
        if (only_if_absent) {
            return;
        }
        // The fetched entries count as the complete listing from here on, which is why children
        // absent from them are dropped further down.
        item.insert_time = at;
        item.partial = false;
        // Fetched children are appended: the listing may leave name order.
        item.name_order_generation = 0;
        std::unordered_map<std::string, EntryPtr> old_by_id;
        for (const auto& child : item.children) {
            old_by_id.insert_or_assign(child->get_qualified_id(), child);
        }
        std::unordered_set<std::string> fetched_ids;
        // Names listed again as the same kind: a child whose id changed
        // under its name (its object replaced at the storage) is that name
        // modified (its creation is told), not deleted, so that the drive
        // keeps the name's inode.
        const auto kind_and_name = [](const Entry& entry) {
            // The prefix keeps kinds apart: a folder "docs" gives "d/docs" and a file "docs" gives
            // "f/docs", so a folder replaced by a file of the same name still counts as deleted.
            return (entry.is_dir() ? "d/" : "f/") + entry.get_name();
        };
        std::unordered_set<std::string> fetched_names;
        for (const auto& fetched : entries) {
            fetched_names.insert(kind_and_name(*fetched));
        }
        for (const auto& fetched : entries) {
            std::string id = fetched->get_qualified_id();
            // The id is noted before the lookup because new children are appended to item.children
            // too; without it the pass over the children below would drop them again.
            fetched_ids.insert(id);
            const auto match = old_by_id.find(id);
            if (match == old_by_id.end()) {
                item.children.push_back(fetched);
                if (notify) {
                    created_events.push_back(
                        ChangeEvent::created(fetched->get_path(), fetched->is_dir()));
                }
                inserted.push_back(fetched);
                continue;
            }
            // A child already known keeps its Entry object and takes the fetched values in place,
            // so whoever else holds that object sees them as well.
            Entry& old = *match->second;
            // This is a copy on purpose: it is still compared with the new attributes after
            // set_attrib has overwritten those of the entry.
            const EntryAttr was = old.get_attr();
            EntryAttr now_attr = fetched->get_attr();
            // A file written here whose local copy is still attached is newer
            // than what its storage lists: its own size and times stay until
            // its upload ends (which detaches the copy).
            if (!old.is_dir() && old.get_local_entry()) {
                // For example, with 500 bytes written locally and 300 listed by the storage,
                // now_attr.size goes back to 500, so the size alone neither marks the entry as
                // changed nor clears its read failures.
                now_attr.size = was.size;
                now_attr.write_time = was.write_time;
                now_attr.access_time = was.access_time;
            }
            const bool attr_changed = was != now_attr;
            if (attr_changed) {
                // The record has to be made before set_attrib below, while old.get_path() still
                // gives the path under the former name.
                if (was.name != now_attr.name) {
                    RenameRecordInMemory rename{old.get_path(), fetched->get_path(),
                                                fetched->is_dir()};
                    if (notify) {
                        renamed_events.push_back(
                            ChangeEvent::renamed(rename.old_path, rename.new_path, rename.is_dir));
                    }
                    renames.push_back(std::move(rename));
                }
                // A folder with a newer write time may have other contents than its own cached
                // listing shows, so that listing is set down to expire. An equal or older time
                // leaves it alone. The path noted is the one from before any rename.
                if (old.is_dir() && was.write_time < now_attr.write_time) {
                    VPath stale(old.get_path());
                    if (std::find(expire_paths.begin(), expire_paths.end(), stale) ==
                        expire_paths.end()) {
                        expire_paths.push_back(std::move(stale));
                    }
                }
                old.set_attrib(now_attr);
                // Failed reads tell of the content they were made of: a file
                // the storage now lists with other content is read afresh.
                const bool other_content =
                    was.size != now_attr.size || was.write_time != now_attr.write_time;
                if (other_content && !old.is_dir()) old.clear_read_failures();
            }
            // The storage says at every listing whether a file is corrupted,
            // whatever else changed: a mark the reads made (a spell of
            // refusals) lasts until the next listing, which reads it afresh.
            if (!old.is_dir() && old.is_corrupted() != fetched->is_corrupted()) {
                old.clear_read_failures();
                old.set_shared_flag(FlagCell::Corrupted, fetched->is_corrupted());
            }
            bool other_changed =
                sync_text(old, TextCell::CustomData, old.get_custom_data(),
                          fetched->get_custom_data());
            // sync_text stands to the left of || so that it always runs. With other_changed first,
            // an earlier difference would short-circuit the expression and this text would not be
            // copied.
            other_changed = sync_text(old, TextCell::ThumbnailUrl, old.get_thumbnail_url(),
                                      fetched->get_thumbnail_url()) ||
                            other_changed;
            other_changed = sync_text(old, TextCell::PreviewUrl, old.get_preview_url(),
                                      fetched->get_preview_url()) ||
                            other_changed;
            if (old.get_original_name() != fetched->get_original_name()) {
                old.set_original_name(fetched->get_original_name());
                other_changed = true;
            }
            if (attr_changed || other_changed) {
                // The fetched entry is kept here, not the cached one, so the row written later
                // carries the values the storage listed.
                changed.push_back(fetched);
            }
        }
        std::vector<EntryPtr> kept;
        kept.reserve(item.children.size());
        for (auto& child : item.children) {
            // Children whose ids were fetched, old and newly appended alike, keep their relative
            // order; the rest are recorded as removed.
            if (fetched_ids.contains(child->get_qualified_id())) {
                kept.push_back(std::move(child));
                continue;
            }
            std::string gone = path.join(child->get_name()).str();
            // Suppose "a.txt" had id 1 and is now listed with id 2: the creation of id 2 was
            // already recorded and no deletion is told, yet the row of id 1 and any listing under
            // that path are still removed below.
            if (notify && !fetched_names.contains(kind_and_name(*child))) {
                deleted_events.push_back(ChangeEvent::deleted(gone, child->is_dir()));
            }
            removed_keys.push_back(row_key(*child));
            removed_paths.push_back(std::move(gone));
        }
        item.children = std::move(kept);
    });
    if (present && only_if_absent) {
        co_return;
    }
    // With no earlier listing there is nothing to compare, so all entries count as inserted and no
    // events arise. The entries are copied into the item first and moved into inserted only
    // afterwards.
    if (!present) {
        CachedItem item;
        item.children = entries;
        item.insert_time = at;
        map_.insert_or_assign(key, std::move(item));
        inserted = std::move(entries);
    }

    // Listings under removed names go before folders are carried, so a rename onto a name just
    // freed does not lose the listing it brings along.
    for (const auto& gone : removed_paths) {
        remove_cached_listings_under(VPath(gone));
    }
    // Expiry comes before the carrying of renamed folders, because the noted paths are the old
    // ones and the listings are still stored under them.
    for (const auto& stale : expire_paths) {
        (void)co_await expire_item(stale);
    }
    std::vector<std::string> carried;
    for (const auto& rename : renames) {
        // Only folders have listings stored under their path; a renamed file is already dealt with
        // by its entry.
        if (rename.is_dir) {
            carry_listings(VPath(rename.old_path), VPath(rename.new_path), carried);
        }
    }
    // Deletions lead the batch so that a name given up by one kind and taken by the other is told
    // as gone before it is told as created.
    if (notify && !(deleted_events.empty() && created_events.empty() && renamed_events.empty())) {
        std::vector<ChangeEvent> batch = std::move(deleted_events);
        batch.insert(batch.end(), created_events.begin(), created_events.end());
        batch.insert(batch.end(), renamed_events.begin(), renamed_events.end());
        sender_(std::move(batch));
    }
    if (memory_only || !persistence_on()) {
        co_return;
    }

    std::vector<EntryData> inserted_rows;
    for (const auto& entry : inserted) {
        inserted_rows.push_back(entry->to_entry_data());
    }
    std::vector<EntryData> changed_rows;
    for (const auto& entry : changed) {
        changed_rows.push_back(entry->to_entry_data());
    }
    // The paths go through VPath to get the same text form as the keys of the listings.
    std::vector<std::pair<std::string, std::string>> folder_renames;
    for (const auto& rename : renames) {
        if (rename.is_dir) {
            folder_renames.emplace_back(VPath(rename.old_path).str(),
                                        VPath(rename.new_path).str());
        }
    }
    // Set when the body has reported its own failure, so that the check after with_db adds a
    // message only for errors from outside the body, such as the commit.
    bool logged = false;
    auto body = [&](DbConnection& c) -> VoidResult {
        // The listing's row comes first, since its id is the parent that insert_file_row needs.
        // The first error lands in step and stops the inserts.
        auto id = upsert_cached_item(c, key, at);
        VoidResult step;
        if (!id) {
            step = std::unexpected(id.error());
        }
        for (std::size_t i = 0; step && i < inserted_rows.size(); ++i) {
            step = insert_file_row(c, *id, inserted_rows[i]);
        }
        if (!step) {
            TV_ERROR(kTarget, "insert_entries_with_cached_item_into_db_internal failed: {}",
                     step.error().diagnostic());
            logged = true;
            return step;
        }
        for (std::size_t i = 0; i < changed_rows.size(); ++i) {
            const EntryData& row = changed_rows[i];
            if (auto updated = update_entry_in_db_internal(c, row); !updated) {
                TV_ERROR(kTarget,
                         "update_entry_in_db_internal {} failed: {} name {} api_name {} api_user {}",
                         debug_quoted(changed[i]->get_path()), updated.error().display(),
                         row.name, row.api_name, row.api_user);
                logged = true;
                return updated;
            }
        }
        for (const auto& [from, to] : folder_renames) {
            // Unlike the other steps, a failed folder rename is logged and passed over: the loop
            // goes on and the body can still succeed.
            if (auto renamed = rename_path_in_db_internal(c, from, to); !renamed) {
                TV_ERROR(kTarget, "rename_path_in_db_internal from {} to {} failed: {}",
                         debug_quoted(from), debug_quoted(to), renamed.error().diagnostic());
            }
        }
        // Removal goes by the full row key, so a replaced object loses its old row while the new
        // one, inserted above under another id, stays.
        if (auto removed = remove_entries_from_db_internal(c, removed_keys); !removed) {
            TV_ERROR(kTarget, "remove_entries_from_db_internal failed: {}",
                     removed.error().diagnostic());
            logged = true;
            return removed;
        }
        for (const auto& gone : removed_paths) {
            if (auto removed = remove_cached_item_from_db_internal(c, gone); !removed) {
                TV_ERROR(kTarget, "remove_cached_item_from_db_internal failed: {}",
                         removed.error().diagnostic());
                logged = true;
                return removed;
            }
        }
        return {};
    };
    auto written = co_await with_db(body);
    if (!written && !logged) {
        TV_ERROR(kTarget, "commit failed: {}", written.error().diagnostic());
    }
}

// Moves the listing of a renamed folder and those below it to keys under the new path, adding each
// old and new key to affected.
void DirCache::carry_listings(const VPath& from, const VPath& to,
                              std::vector<std::string>& affected) {
    const std::string old_key = from.str();
    const std::string new_key = to.str();
    std::vector<std::string> keys;
    map_.for_each([&](const std::string& key, const CachedItem&) {
        // The character after the prefix must be a slash: for "/a/b" the key "/a/b/x" matches,
        // while "/a/bc" has 'c' at index 4 and is left alone. Matching keys are collected first,
        // because the second loop changes the map.
        if (key == old_key || (key.starts_with(old_key) && key.size() > old_key.size() &&
                               key[old_key.size()] == '/')) {
            keys.push_back(key);
        }
    });
    for (const auto& key : keys) {
        auto item = map_.erase(key);
        if (!item) {
            continue;
        }
        // From "/a/b" to "/a/c", the key "/a/b/x" keeps its tail "/x" and becomes "/a/c/x"; the
        // folder's own key has an empty tail and becomes "/a/c". A listing already stored under
        // the target is replaced.
        std::string target = new_key + key.substr(old_key.size());
        affected.push_back(key);
        affected.push_back(target);
        map_.insert_or_assign(std::move(target), std::move(*item));
    }
}

}  // namespace cloudapi::cache::dir_cache
