// The entries open handles hold for one file. Storages that list afresh (a
// local folder) give a new entry at every listing, so a file open through
// several handles may be several entries, each with cells of its own: a
// rename or move of one of them must reach the others, or their handles
// would name, measure and reopen the old path, which another file may take.
#pragma once

#include <optional>
#include <vector>

#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"

namespace cloudapi::vfs::entry {

// One file: the same entry, or another entry of the same object. An empty
// id (a file some storages have not given one yet) names no object. A file
// that left the tree is not the one at its name now, whatever their ids
// (where ids are paths, the file that took the name has the same one).
bool same_file(const Entry& a, const Entry& b);

// The entry of the row that stands for the entry's file: the row's own, or,
// for a row of an encrypted folder's view, the stored file it reads under
// the row's handle, which must stay readable for it as much as the view.
std::optional<Entry> open_stored_file(const OpenFile& row, const Entry& entry);

// The entries of the handle table that stand for the entry's file,
// the entry's own cells included; stored files read through open views
// count as open themselves.
std::vector<EntryPtr> open_entries_of(const Entry& entry);

// The entries of the handle table that stand for the entry's file with
// cells of their own: those a change of the entry does not reach.
std::vector<EntryPtr> open_followers_of(const Entry& entry);

// After the entry was renamed or moved into `folder` at its storage: each
// follower takes its id, its name and that folder, so that its handle goes
// on with the same file under its new path.
void follow_moved(const std::vector<EntryPtr>& followers, const Entry& entry, const Entry& folder);
// The same for a rename within the entry's folder.
void follow_renamed(const std::vector<EntryPtr>& followers, const Entry& entry);

// After another file took the name of an open file at its storage in one
// step (a rename over it): the open entries go on with their own file,
// which no path names any more, at the size it had before the step, so that
// neither a measure of the path nor a write-back reaches the new file.
void keep_replaced_open(const std::vector<EntryPtr>& open, std::uint64_t size);
// Once the tree let go of the replaced entry: their id goes too, since
// listings merge by id and the new file may have the same one.
void forget_replaced_id(const std::vector<EntryPtr>& open);

}  // namespace cloudapi::vfs::entry
