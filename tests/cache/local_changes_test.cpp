// Local creates, deletes, renames and moves, in memory and in the database.
#include <gtest/gtest.h>

#include "dir_cache_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::MoveItem;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::entry::EntryPtr;

namespace {

class LocalChanges : public DirCacheFixture {
protected:
    void SetUp() override {
        DirCacheFixture::SetUp();
        src = dir("src", "src", *acc);
        dst = dir("dst", "dst", *acc);
        moved_dir = dir("m", "m", *src);
        merge("/acc", {src, dst});
        merge("/acc/src", {file("f", "f.txt", *src), moved_dir});
        merge("/acc/src/m", {file("inner", "inner.txt", *moved_dir)});
        merge("/acc/dst", {});
    }

    std::string stored_folder_of(const std::string& id) {
        auto found = texts(
            "SELECT c.path FROM files f JOIN cached_item c ON f.parent_id = c.id WHERE f.id = ?",
            {id});
        return found.empty() ? "<none>" : found.front();
    }

    std::vector<std::string> stored_paths() {
        return texts("SELECT path FROM cached_item ORDER BY path");
    }

    EntryPtr src, dst, moved_dir;
};

TEST_F(LocalChanges, AddReplacesSameNamesAndAStrayFolderGetsAStaleListing) {
    block_on(cache->add_item(VPath("/acc/src"), file("g", "f.txt", *src), false));
    EXPECT_EQ(names_at("/acc/src"), (std::vector<std::string>{"m", "f.txt"}));
    EXPECT_EQ(stored_folder_of("g"), "/acc/src");

    block_on(cache->add_item(VPath("/acc/unknown"), file("n", "new.txt", *acc), false));
    const auto listing = cached("/acc/unknown");
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(listing->children), std::vector<std::string>{"new.txt"});
    EXPECT_TRUE(listing->stale) << "its other children are unknown";

    block_on(cache->add_item(VPath("/acc/src"), file("s", "search.txt", *src), true));
    EXPECT_EQ(stored_folder_of("s"), "<none>");
}

TEST_F(LocalChanges, RemoveTakesEveryDuplicateAndTheirRows) {
    block_on(cache->add_item(VPath("/acc/dst"), file("d1", "dup", *dst), false));
    // A second child of the same name, as a listing can hold.
    merge("/acc/dst", {file("d1", "dup", *dst), file("d2", "dup", *dst)});
    block_on(cache->remove_item(VPath("/acc/dst"), "dup", false, false));
    drain();
    EXPECT_TRUE(names_at("/acc/dst").empty());
    EXPECT_EQ(stored_folder_of("d1"), "<none>");
    EXPECT_EQ(stored_folder_of("d2"), "<none>");
}

TEST_F(LocalChanges, RemovingAFolderDropsItsSubtreeEvenWhenTheParentIsNotCached) {
    cache->remove_cached_listings_under(VPath("/acc/src"));
    merge("/acc/src/m", {file("inner", "inner.txt", *moved_dir)});
    update_system_settings([](SystemSettings& s) { s.dir_cache_persistence = false; });
    block_on(cache->remove_item(VPath("/acc/src"), "m", true, false));
    EXPECT_FALSE(cache->get_item(VPath("/acc/src/m")));
    update_system_settings([](SystemSettings& s) { s.dir_cache_persistence = true; });
}

TEST_F(LocalChanges, AncestorListingsAreFetchedAgainAndThoseBelowOrBesideStay) {
    merge("/acc/srcx", {});
    merge("/acc/src/m/deeper", {});
    const auto is_stale = [&](const char* path) {
        const auto listing = cached(path);
        EXPECT_TRUE(listing) << path << " left memory";
        return listing && listing->stale;
    };
    cache->remove_cached_ancestor_listings(VPath("/acc/src/m"));
    // The root's listing (the accounts) is never stale; those below are.
    for (const char* gone : {"/acc", "/acc/src", "/acc/src/m"}) EXPECT_TRUE(is_stale(gone)) << gone;
    for (const char* kept : {"/acc/srcx", "/acc/dst", "/acc/src/m/deeper"}) EXPECT_FALSE(is_stale(kept)) << kept;
    // A backslash is part of a name: "\acc\dst" is no ancestor of /acc/dst.
    cache->remove_cached_ancestor_listings(VPath("\\acc\\dst"));
    EXPECT_FALSE(is_stale("/acc/dst"));
    cache->remove_cached_ancestor_listings(VPath("/acc/dst"));
    EXPECT_TRUE(is_stale("/acc/dst"));
    EXPECT_FALSE(is_stale("/acc/srcx"));
}

TEST_F(LocalChanges, RenamesAndMoves) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* id;
        bool is_dir;
        std::vector<std::string> src_after;
        std::vector<std::string> dst_after;
        std::string stored_folder;
        std::vector<std::string> stored_paths;
    };
    const std::vector<Case> cases{
        {"file within its folder", "/acc/src/f.txt", "/acc/src/g.txt", "f", false,
         {"f.txt", "m"}, {}, "/acc/src",
         {"/acc", "/acc/dst", "/acc/src", "/acc/src/m"}},
        {"file to another folder", "/acc/src/f.txt", "/acc/dst/f.txt", "f", false, {"m"},
         {"f.txt"}, "/acc/dst", {"/acc", "/acc/dst", "/acc/src", "/acc/src/m"}},
        {"folder to another folder", "/acc/src/m", "/acc/dst/m2", "m", true, {"f.txt"}, {"m"},
         "/acc/dst", {"/acc", "/acc/dst", "/acc/dst/m2", "/acc/src"}},
        {"folder into an uncached folder", "/acc/src/m", "/acc/new/m", "m", true, {"f.txt"},
         {}, "/acc/src", {"/acc", "/acc/dst", "/acc/src", "/acc/src/m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The entry object is renamed by its storage; the cache moves it.
        block_on(cache->rename_entry(VPath(c.from), VPath(c.to), VPath(c.to).file_name().data(),
                                     c.id, "FakeCloud", "fake-user", c.is_dir, false));
        drain();
        EXPECT_EQ(names_at("/acc/src"), c.src_after);
        EXPECT_EQ(names_at("/acc/dst"), c.dst_after);
        EXPECT_EQ(stored_folder_of(c.id), c.stored_folder);
        EXPECT_EQ(stored_paths(), c.stored_paths);
        if (c.is_dir) {
            EXPECT_EQ(names_at(c.to), std::vector<std::string>{"inner.txt"});
        }
    }
}

TEST_F(LocalChanges, BatchMoveIntoACachedFolder) {
    block_on(cache->batch_move_entry(
        {MoveItem{"/acc/src/f.txt", "f", false, "FakeCloud", "fake-user"},
         MoveItem{"/acc/src/m", "m", true, "FakeCloud", "fake-user"}},
        VPath("/acc/dst")));
    drain();
    EXPECT_TRUE(names_at("/acc/src").empty());
    EXPECT_EQ(names_at("/acc/dst"), (std::vector<std::string>{"f.txt", "m"}));
    EXPECT_EQ(names_at("/acc/dst/m"), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(stored_folder_of("f"), "/acc/dst");
    EXPECT_EQ(stored_folder_of("inner"), "/acc/dst/m");
}

TEST_F(LocalChanges, BatchMoveIntoAnUncachedFolderExpiresBothInsteadOfLosingEntries) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 0; });
    block_on(cache->batch_move_entry({MoveItem{"/acc/src/m", "m", true, "FakeCloud", "fake-user"}},
                                     VPath("/acc/elsewhere")));
    drain();
    const auto listing = cached("/acc/src");
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->stale) << "the next listing fetches it again";
    EXPECT_FALSE(cache->get_item(VPath("/acc/src/m")));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/acc", "/acc/dst", "/acc/src"}));
}

TEST_F(LocalChanges, DeletesNeverReachAnotherAccountsRow) {
    // The same id stored under another account in the same folder row.
    auto db = DbConnection::open(folder / "dir_cache.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO files SELECT id, parent_id, name, file_type, size, create_time, "
        "access_time, write_time, 'Other', 'someone', thumbnail_url, preview_url, file_hash, "
        "custom_data, original_name FROM files WHERE id = 'f'"));
    block_on(cache->remove_item(VPath("/acc/src"), "f.txt", false, false));
    drain();
    EXPECT_EQ(texts("SELECT api_name FROM files WHERE id = 'f'"), std::vector<std::string>{"Other"});
}

TEST_F(LocalChanges, WholeCacheIsWrittenWhenPersistenceIsSwitchedOn) {
    block_on(cache->add_item(VPath("/acc/mem"), file("x", "x", *acc), true));
    block_on(cache->apply_persistence_change(true, false));
    EXPECT_TRUE(stored_paths().empty());
    block_on(cache->apply_persistence_change(false, true));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/", "/acc", "/acc/dst", "/acc/mem",
                                                        "/acc/src", "/acc/src/m"}));
    EXPECT_EQ(stored_folder_of("x"), "/acc/mem");
}

}  // namespace
}  // namespace cloudapi::testing
