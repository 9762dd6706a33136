// Applying activities to a seeded directory cache: creates, moves, renames
// and deletes land in the listings and the database and raise change
// events; what cannot be placed is skipped without asking the cloud; the
// activities apply in time order; names that are no file name are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api115/events/apply_events.hpp"
#include "api115_events/seeded_cache.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::dir_cache;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::get_entry_path_from_db;

namespace {

using vfs::provider::CloudEventsResult;
using storages::api115::events::apply_cloud_events;
using storages::api115::events::LifeItemFile;
using storages::api115::events::LifeItemFileList;

// Makes one item as the life list would carry it. The activity's type and time are not part of it;
// activity() adds them.
LifeItemFile item(std::string id, std::string parent, std::string name, bool folder = false,
                  std::uint64_t size = 7) {
    LifeItemFile file;
    // Must come before the next line, which moves id away. For the same reason the pick code below
    // is built from file.file_id.
    file.id = "r" + id;
    file.file_id = std::move(id);
    file.parent_id = std::move(parent);
    file.file_name = std::move(name);
    // 0 marks a folder and 1 a file. Whether an entry becomes a folder follows from this value,
    // not from the type of the activity.
    file.file_type = folder ? 0 : 1;
    file.file_size = size;
    file.sha1 = "5D41402ABC4B2A76B9719D911017C592AE3C0A8A";
    file.pick_code = "pick-" + file.file_id;
    // The two times differ by 100 s, so a test can tell which one ended up as write time and which
    // as create time.
    file.update_time = 1700000100;
    file.create_time = 1700000000;
    return file;
}

LifeItemFileList activity(std::string type, std::uint64_t time, std::vector<LifeItemFile> items) {
    LifeItemFileList list;
    // Counts the items before they are moved into the list below.
    list.total = items.size();
    list.update_time = time;
    list.behavior_type = std::move(type);
    list.items = std::move(items);
    return list;
}

// Adds to the seeded cache a way to apply activities and look at the outcome. The seed that the
// tests rely on is /115 with the folders docs and music, a 5-byte a.txt in docs, and an empty
// music.
class ApplyEvents : public SeededCache {
protected:
    CloudEventsResult apply(std::vector<LifeItemFileList> events) {
        auto counts = block_on(apply_cloud_events("115", kUid, std::move(events)));
        // Draining comes before the return, so that a test checks listings and events only after
        // pending work is through.
        drain();
        return counts;
    }
    std::optional<std::string> recorded(const std::string& id) {
        auto path = get_entry_path_from_db("115", kUid, false, id);
        // A failed lookup and an id without a recorded path both give nullopt here.
        return path ? *path : std::nullopt;
    }
    std::vector<ChangeEvent> events() { return (*recorder)->events(); }
};

TEST_F(ApplyEvents, CreatesInCachedFolders) {
    // Compared again after the apply: an unchanged number shows that no folder was listed from the
    // cloud.
    const auto before = listing_calls();
    auto counts = apply({activity("upload_file", 10, {item("50", docs, "new.txt", false, 9)}),
                         activity("new_folder", 11, {item("51", "0", "made")}),
                         activity("receive_files", 12, {item("52", "0", "got", true)}),
                         activity("new_folder", 13, {item("53", "0", "made2", true)})});
    // The three counts are created, deleted and renamed, in that order.
    EXPECT_EQ(counts, (CloudEventsResult{4, 0, 0}));
    EXPECT_EQ(cached_names("/115/docs"), (std::vector<std::string>{"a.txt", "new.txt"}));
    // New entries go to the end of the listing in the order of their activities, not sorted by
    // name.
    EXPECT_EQ(cached_names("/115"), (std::vector<std::string>{"docs", "music", "made", "got", "made2"}));
    // A received folder gets no empty listing; a new one does.
    EXPECT_EQ(cached_names("/115/got"), std::vector<std::string>{"<none>"});
    EXPECT_EQ(cached_names("/115/made2"), std::vector<std::string>{});
    EXPECT_EQ(listing_calls(), before);

    auto made = cached_entry("/115/docs/new.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->get_id(), "50");
    EXPECT_EQ(made->get_size(), 9u);
    EXPECT_TRUE(made->is_file());
    // The pick code of the item is kept in the entry's custom data.
    EXPECT_EQ(made->get_custom_data(), std::optional<std::string>("pick-50"));
    EXPECT_EQ(made->get_hash(HashKind::Sha1), std::optional<std::string>("5D41402ABC4B2A76B9719D911017C592AE3C0A8A"));
    EXPECT_EQ(made->get_original_name(), "new.txt");
    // The write time comes from the item's update_time, not from the time of the activity, which
    // is 10 here.
    EXPECT_EQ(made->get_attr().write_time, filetime_from_unix_seconds(1700000100));
    EXPECT_EQ(made->get_attr().create_time, filetime_from_unix_seconds(1700000000));
    EXPECT_EQ(recorded("50"), std::optional<std::string>("/115/docs/new.txt"));
    EXPECT_EQ(events().front(), ChangeEvent::created("/115/docs/new.txt", false));
    // Item 51 came in a new_folder activity but with file type 1, and the entry is a file: the
    // item's own type decides.
    EXPECT_TRUE(cached_entry("/115/made")->is_file());
}

TEST_F(ApplyEvents, SkipsWhatCannotBePlaced) {
    const auto before = listing_calls();
    auto counts = apply({
        // The folder is unknown to the cache: skipped, not looked up.
        activity("upload_file", 10, {item("60", "999", "x.txt")}),
        activity("move_file", 11, {item("61", "999", "y.txt")}),
        // The name is taken: the existing entry stays as it is.
        activity("upload_file", 12, {item("62", docs, "a.txt", false, 99)}),
        // Same folder, unknown ids, unknown types.
        activity("move_file", 13, {item(a_txt, docs, "a.txt")}),
        activity("delete_file", 14, {item("404", docs, "gone")}),
        activity("rename_file", 15, {item("405", docs, "gone")}),
        activity("star_file", 16, {item(a_txt, docs, "a.txt")}),
        activity("", 17, {item(a_txt, docs, "a.txt")}),
        // The cloud's name already.
        activity("rename_file", 18, {item(a_txt, docs, "a.txt")}),
    });
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 0}));
    EXPECT_EQ(listing_calls(), before);
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"a.txt"});
    // Still the seeded 5 bytes and not the 99 of item 62, so a taken name neither replaces nor
    // updates the entry.
    EXPECT_EQ(cached_entry("/115/docs/a.txt")->get_size(), 5u);
    EXPECT_TRUE(events().empty());
    const auto log = logged_text();
    EXPECT_NE(log.find("115 cloud events of create file/folder skipped, parent not cached: 999/x.txt create_time "
                       "1700000000 update_time 1700000100"),
              std::string::npos);
    EXPECT_NE(log.find("115 cloud events of move file skipped, new parent not cached: 999"), std::string::npos);
    EXPECT_NE(log.find("115 cloud events of create file/folder skipped, already exists: /115/docs/a.txt"),
              std::string::npos);
    EXPECT_NE(log.find("115 cloud events of move file skipped, same parent: /115/docs/a.txt"), std::string::npos);
    EXPECT_NE(log.find("ignore " + a_txt + " star_file  a.txt"), std::string::npos);
    // The type is empty here, so the one space before it and the two after it stand together as
    // three.
    EXPECT_NE(log.find("ignore " + a_txt + "   a.txt"), std::string::npos);
    EXPECT_NE(log.find("115 cloud events of rename file skipped, same name: /115/docs/a.txt"), std::string::npos);
    // Of the nine activities five count as skipped, matching the five log lines that say so: two
    // unknown parents, a taken name, a same parent and a same name. The two unknown ids and the
    // two types that are not handled are left out of the number.
    EXPECT_NE(log.find("115 7001 cloud events: created 0, deleted 0, renamed 0, skipped 5"), std::string::npos);
}

TEST_F(ApplyEvents, MovesRenamesAndDeletes) {
    // The item carries another name than the cached entry, to show that a move of a known entry
    // does not take it over.
    auto counts = apply({activity("move_file", 10, {item(a_txt, music, "other-name.txt")})});
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 1}));
    // A move keeps the entry's name; only its folder changes.
    EXPECT_EQ(cached_names("/115/music"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{});
    EXPECT_EQ(recorded(a_txt), std::optional<std::string>("/115/music/a.txt"));
    EXPECT_EQ(events().back(), ChangeEvent::renamed("/115/docs/a.txt", "/115/music/a.txt", false));

    // A moved-in item the cache never saw is added (counted as renamed).
    counts = apply({activity("move_image_file", 11, {item("70", docs, "pic.jpg")})});
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 1}));
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"pic.jpg"});

    // Renaming and renaming back: the cloud's name is the entry's name
    // afterwards, so the second rename is no "same name".
    counts = apply({activity("rename_file", 12, {item(a_txt, music, "b.txt")}),
                    activity("folder_rename", 13, {item(a_txt, music, "a.txt")})});
    // Both renames of the same entry count, although the name ends where it began.
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 2}));
    EXPECT_EQ(cached_names("/115/music"), std::vector<std::string>{"a.txt"});
    // The original name follows each rename. Had it stayed "a.txt" after the first, the second
    // would have been skipped as the same name.
    EXPECT_EQ(cached_entry("/115/music/a.txt")->get_original_name(), "a.txt");

    // The second delete takes a whole folder that still holds pic.jpg. It counts as one deletion,
    // so the total is 2, and the file inside is not counted.
    counts = apply({activity("delete_file", 14, {item(a_txt, music, "a.txt")}),
                    activity("delete_file", 15, {item(docs, "0", "docs", true)})});
    EXPECT_EQ(counts, (CloudEventsResult{0, 2, 0}));
    EXPECT_EQ(cached_names("/115"), std::vector<std::string>{"music"});
    // The listing of music is still cached and now empty; deleting its last entry does not drop
    // it.
    EXPECT_EQ(cached_names("/115/music"), std::vector<std::string>{});
    EXPECT_EQ(events().back(), ChangeEvent::deleted("/115/docs", true));
    // The listings stay current: this account cannot fetch them again.
    for (const char* folder : {"/115", "/115/music"}) {
        // Reads the listing itself and not just its names, because the stale mark is what is
        // checked here.
        auto listing = block_on(dir_cache().get_cached_subfiles(VPath(folder), false, true));
        ASSERT_TRUE(listing) << folder;
        EXPECT_FALSE(listing->stale) << folder;
    }
    const auto log = logged_text();
    EXPECT_NE(log.find("deleted /115/music/a.txt from 115 cloud events"), std::string::npos);
}

// The activities are given newest first and must apply as 10, 11, 20, 30. Folder "9" is made and
// gets an empty listing, "inside.txt" goes into it, then "tmp.txt" is created and deleted again.
// That makes 3 created and 1 deleted.
TEST_F(ApplyEvents, ActivitiesApplyInTimeOrder) {
    // Handled by id and oldest item only, the file would survive its own
    // deletion and the file "10" would come before its folder "9".
    auto counts = apply({activity("delete_file", 30, {item("80", docs, "tmp.txt")}),
                         activity("upload_file", 20, {item("80", docs, "tmp.txt")}),
                         activity("upload_file", 11, {item("10", "9", "inside.txt")}),
                         activity("new_folder", 10, {item("9", "0", "fresh", true)})});
    EXPECT_EQ(counts, (CloudEventsResult{3, 1, 0}));
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(cached_names("/115/fresh"), std::vector<std::string>{"inside.txt"});
    // The file's recorded path goes through the new folder, which is possible only if the folder
    // was placed first.
    EXPECT_EQ(recorded("10"), std::optional<std::string>("/115/fresh/inside.txt"));
}

TEST_F(ApplyEvents, NamesThatAreNoFileNameAreSkipped) {
    std::vector<LifeItemFileList> events;
    int id = 90;
    // The last name is built with its length of 3. Without it the string would end at the zero
    // byte and be the valid name "x".
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("x/y"),
                                   std::string("x\\y"), std::string("x\0y", 3)}) {
        events.push_back(activity("upload_file", 10, {item(std::to_string(id++), docs, name)}));
        // The ids are new to the cache, so a move would have to use the cloud's name, and that
        // name must be refused just as for an upload.
        events.push_back(activity("move_file", 10, {item(std::to_string(id++), docs, name)}));
    }
    // Here the id is known and only the new name is bad: it would lead out of docs.
    events.push_back(activity("rename_file", 11, {item(a_txt, docs, "../a.txt")}));
    auto counts = apply(std::move(events));
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 0}));
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(cached_names("/115"), (std::vector<std::string>{"docs", "music"}));
    // Six names, each tried as upload and as move, make 12, and the rename makes 13.
    EXPECT_NE(logged_text().find("created 0, deleted 0, renamed 0, skipped 13"), std::string::npos);
}

// Each activity here could otherwise be placed, since its parent is the root or a seeded folder.
// Only the id "0" of the item keeps it from being applied.
TEST_F(ApplyEvents, EventsOnTheAccountRootAreIgnored) {
    // Id "0" is the account's root: a delete would drop it from the tree,
    // a move would add a second entry with that id under the target.
    auto counts = apply({activity("delete_file", 10, {item("0", "0", "115", true)}),
                         activity("move_file", 11, {item("0", music, "root", true)}),
                         activity("rename_file", 12, {item("0", "0", "renamed", true)}),
                         activity("upload_file", 13, {item("0", docs, "up", true)})});
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 0}));
    EXPECT_EQ(cached_names("/115"), (std::vector<std::string>{"docs", "music"}));
    EXPECT_EQ(cached_names("/115/music"), std::vector<std::string>{});
    // The upload of id "0" into docs is dropped too, so the root gets no second entry there.
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(events().empty());
    const auto log = logged_text();
    // The log line names the type of the activity, so each of the four must have been turned away
    // by itself.
    for (const char* type : {"delete_file", "move_file", "rename_file", "upload_file"}) {
        EXPECT_NE(log.find(std::string("115 cloud events of ") + type + " ignored, the account's root"),
                  std::string::npos)
            << type;
    }
}

TEST_F(ApplyEvents, EmptyListLogsZeros) {
    // With nothing to apply the summary line is still written, with zeros.
    EXPECT_EQ(apply({}), (CloudEventsResult{0, 0, 0}));
    EXPECT_NE(logged_text().find("115 7001 cloud events: created 0, deleted 0, renamed 0, skipped 0"),
              std::string::npos);
}

// The same helpers on a cache seeded without a database. This SetUp replaces the inherited one and
// does not add to it, so the seeding happens once.
class ApplyWithoutDatabase : public ApplyEvents {
protected:
    void SetUp() override { seed(false); }
};

// Activities name folders and entries by id, and the path for an id comes from the database.
// Without it all four find nothing to act on, though docs and a.txt are in the cached listings.
TEST_F(ApplyWithoutDatabase, NothingHasARecordedPath) {
    auto counts = apply({activity("upload_file", 10, {item("50", docs, "new.txt")}),
                         activity("move_file", 11, {item(a_txt, music, "a.txt")}),
                         activity("delete_file", 12, {item(a_txt, docs, "a.txt")}),
                         activity("rename_file", 13, {item(a_txt, docs, "b.txt")})});
    EXPECT_EQ(counts, (CloudEventsResult{0, 0, 0}));
    // The listing is unchanged: nothing was added, moved, deleted or renamed.
    EXPECT_EQ(cached_names("/115/docs"), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace cloudapi::testing
