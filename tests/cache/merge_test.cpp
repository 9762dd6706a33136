// Merging fetched listings: entries updated in place, events, subtrees.
#include <gtest/gtest.h>

#include "dir_cache_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::DbValue;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

namespace {

// Each test merges one listing after another into the cache and checks what came of it on up to
// three sides: the entries held in memory, the rows of files and cached_item, and the batches of
// change events. A first listing only fills the folder. Later ones are compared with it by id,
// which decides whether an entry is kept, renamed, added or dropped.
class Merge : public DirCacheFixture {
protected:
    // Goes from the path to its cached_item id and from there to the children, so a folder without
    // a cached_item row yields an empty list, not an error. The names come back sorted, while the
    // listing in memory keeps its own order.
    std::vector<std::string> stored_names(const std::string& folder) {
        return texts(
            "SELECT name FROM files WHERE parent_id = (SELECT id FROM cached_item WHERE path = ?) "
            "ORDER BY name",
            {folder});
    }
};

TEST_F(Merge, FirstFetchStoresTheListingWithoutEvents) {
    merge("/acc", {file("1", "a", *acc), dir("2", "b", *acc)});
    EXPECT_EQ(names_at("/acc"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stored_names("/acc"), (std::vector<std::string>{"a", "b"}));
    // With no earlier listing to compare against, the two entries are not news, so nothing is
    // announced.
    EXPECT_TRUE(taken_batches().empty());
}

TEST_F(Merge, DifferencesUpdateOldEntriesInPlaceAndGoOutInOneBatch) {
    // These two pointers are held so that the second merge can be checked for object identity, not
    // just equal names.
    const EntryPtr kept = file("1", "kept", *acc);
    const EntryPtr renamed = dir("2", "old-name", *acc);
    merge("/acc", {kept, renamed, file("3", "gone", *acc)});
    merge("/acc/old-name", {file("4", "inner", *renamed)});

    // Id "2" under another name is what makes this a rename. Id "3" missing from the new list is a
    // deletion, and the unknown id "5" a creation.
    const EntryPtr new_name = dir("2", "new-name", *acc);
    merge("/acc", {file("1", "kept", *acc), new_name, file("5", "fresh", *acc)});

    const auto listing = cached("/acc", false);
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(listing->children), (std::vector<std::string>{"kept", "new-name", "fresh"}));
    EXPECT_EQ(listing->children[0].get(), kept.get()) << "the cached Entry objects stay";
    EXPECT_EQ(listing->children[1].get(), renamed.get());
    EXPECT_EQ(renamed->get_name(), "new-name");

    // The two first fetches above added no batch. The comparison covers order as well: deletion,
    // then creation, then rename.
    const auto batches = taken_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<ChangeEvent>{
                              ChangeEvent::deleted("/acc/gone", false),
                              ChangeEvent::created("/acc/fresh", false),
                              ChangeEvent::renamed("/acc/old-name", "/acc/new-name", true),
                          }));
    // The renamed folder's listing moved, in memory and in the database.
    EXPECT_EQ(names_at("/acc/new-name"), std::vector<std::string>{"inner"});
    // If the old path still answered, the folder's children would be reachable under two names.
    EXPECT_FALSE(cache->get_item(VPath("/acc/old-name")));
    EXPECT_EQ(stored_names("/acc"), (std::vector<std::string>{"fresh", "kept", "new-name"}));
    EXPECT_EQ(stored_names("/acc/new-name"), std::vector<std::string>{"inner"});
}

// A name listed again with another id (its object replaced at the
// storage) is told as made again, never as deleted: a drive keeps the
// name's inode for it. A name that comes back as the other kind is deleted
// and made.
TEST_F(Merge, ANameListedAgainUnderAnotherIdIsToldAsMadeNotDeleted) {
    // All three ids change, but only "kind" also changes from file to folder. That is why it alone
    // gets a deletion, marked as a file, before its creation as a folder.
    merge("/acc", {file("1", "same", *acc), file("2", "kind", *acc), dir("3", "folder", *acc)});
    merge("/acc", {file("11", "same", *acc), dir("12", "kind", *acc), dir("13", "folder", *acc)});
    EXPECT_EQ(names_at("/acc"), (std::vector<std::string>{"same", "kind", "folder"}));
    const auto batches = taken_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<ChangeEvent>{
                              ChangeEvent::deleted("/acc/kind", false),
                              ChangeEvent::created("/acc/same", false),
                              ChangeEvent::created("/acc/kind", true),
                              ChangeEvent::created("/acc/folder", true),
                          }));
    // The id is part of the key of files, so a row with a new id does not overwrite the old one.
    // Rows 1, 2 and 3 must be removed explicitly.
    EXPECT_EQ(texts("SELECT id FROM files ORDER BY id"), (std::vector<std::string>{"11", "12", "13"}));
}

TEST_F(Merge, SameListingAgainChangesNothingButTheTime) {
    merge("/acc", {file("1", "a", *acc)});
    // Whole rows are compared, so any rewritten column would show. The listing's own time sits in
    // cached_item and is left out of the comparison.
    const auto before = rows("SELECT * FROM files");
    merge("/acc", {file("1", "a", *acc)});
    EXPECT_TRUE(taken_batches().empty());
    EXPECT_EQ(rows("SELECT * FROM files"), before);
}

// Every listing tells whether a file is corrupted, whether or not its size
// and time changed: the mark the tree's entry carries afterwards is the
// storage's, and reads counted against the old mark start again.
TEST_F(Merge, EveryListingSetsTheCorruptedMarkFromTheStorage) {
    struct Row {
        const char* name;
        // The mark on the tree's entry before the second merge; the next field is the mark on the
        // incoming entry, and the last tells whether the incoming size differs.
        bool marked_here;
        bool storage_says;
        bool content_changed;
    };
    const Row rows[] = {
        {"a mark made by reads, listed unchanged and sound", true, false, false},
        {"a mark made by reads, listed changed and sound", true, false, true},
        {"a sound file the storage now says is corrupted, unchanged", false, true, false},
        {"a sound file the storage now says is corrupted, changed", false, true, true},
        {"a mark the storage still says", true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const EntryPtr kept = file("1", "f", *acc);
        merge("/acc", {kept});
        // One failure is counted beforehand so that the final count tells the outcomes apart: 1
        // means the count was left alone, 0 that it was started again.
        kept->note_read_failure();
        kept->set_shared_flag(cloudapi::vfs::entry::FlagCell::Corrupted, row.marked_here);

        const EntryPtr listed = file("1", "f", *acc);
        if (row.content_changed) listed->set_size(7);
        listed->set_shared_flag(cloudapi::vfs::entry::FlagCell::Corrupted, row.storage_says);
        merge("/acc", {listed});

        const auto listing = cached("/acc", false);
        ASSERT_TRUE(listing);
        ASSERT_EQ(listing->children.size(), 1u);
        EXPECT_EQ(listing->children[0].get(), kept.get());
        EXPECT_EQ(kept->is_corrupted(), row.storage_says);
        // Either a flipped mark or changed content resets the count. The first row flips true to
        // false and ends at 0; the last row has true on both sides and the same size, so it stays
        // at 1.
        const bool counted_afresh = row.marked_here != row.storage_says || row.content_changed;
        EXPECT_EQ(kept->get_read_failures(), counted_afresh ? 0 : 1);
        // Empties the folder so that the next row's entry becomes the cached one. Otherwise the
        // merge would keep this row's object for id "1" and the pointer check would fail.
        merge("/acc", {});
    }
}

TEST_F(Merge, GrownWriteTimeExpiresASubFolderOnly) {
    // With this value a listing does not grow stale by age here, as the check on "/acc" below
    // shows, so a stale sub-folder can only come from the merge.
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 0; });
    merge("/acc", {dir("d", "sub", *acc), file("f", "doc", *acc)});
    merge("/acc/sub", {});
    const EntryPtr sub = dir("d", "sub", *acc);
    // Id, name and kind stay the same and only the attributes differ, so the entry is updated in
    // place and not renamed or replaced.
    sub->set_attrib(EntryAttr::make("d", "sub", FileType::Directory, 1, 1, 140000000000000000));
    const EntryPtr doc = file("f", "doc", *acc);
    doc->set_size(99);
    merge("/acc", {sub, doc});
    EXPECT_TRUE(cached("/acc/sub")->stale);
    EXPECT_FALSE(cached("/acc")->stale);
    // The file's change goes straight into its row, since it has no listing of its own to expire.
    EXPECT_EQ(rows("SELECT size FROM files WHERE id = 'f'").at(0).at(0), DbValue(std::int64_t{99}));
}

TEST_F(Merge, VanishedFolderTakesItsSubtreeListings) {
    const EntryPtr d = dir("d", "d", *acc);
    merge("/acc", {d});
    merge("/acc/d", {dir("e", "e", *d)});
    // An empty listing is still a cached one, so "/acc/d/e" has a record that must disappear too.
    merge("/acc/d/e", {});
    merge("/acc", {});
    EXPECT_FALSE(cache->get_item(VPath("/acc/d")));
    EXPECT_FALSE(cache->get_item(VPath("/acc/d/e")));
    EXPECT_TRUE(texts("SELECT path FROM cached_item WHERE path LIKE '/acc/d%'").empty());
    // The row of "e" belongs to the listing of "/acc/d", not to "/acc", so deleting only the
    // children of the merged folder would leave it behind.
    EXPECT_TRUE(rows("SELECT * FROM files WHERE id IN ('d', 'e')").empty());
}

TEST_F(Merge, SearchResultsStayInMemoryButStillNotify) {
    merge("/acc/search", {file("1", "a", *acc)}, true, true);
    // Dropping the one result gives the single batch expected below; the first merge had nothing
    // to compare with and gave none.
    merge("/acc/search", {}, true, true);
    EXPECT_EQ(taken_batches().size(), 1u);
    EXPECT_TRUE(texts("SELECT path FROM cached_item WHERE path = '/acc/search'").empty());
}

TEST_F(Merge, OnlyIfAbsentLeavesAnExistingListing) {
    merge("/acc", {file("1", "a", *acc)});
    // The list passed is empty, so if it were merged after all, "a" would vanish and a deletion
    // would be announced. Both checks below would catch that.
    block_on(cache->insert_entries_with_cached_item_into_db_internal(VPath("/acc"), {}, false,
                                                                     true, true));
    EXPECT_EQ(names_at("/acc"), std::vector<std::string>{"a"});
    EXPECT_TRUE(taken_batches().empty());
}

}  // namespace
}  // namespace cloudapi::testing
