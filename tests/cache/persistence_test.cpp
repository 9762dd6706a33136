// The database: restarts, schema upgrades, exact path matching, busy retries
// and a pool that cannot be opened.
#include <gtest/gtest.h>

#include <thread>

#include "dir_cache_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::DbPool;
using cloudapi::cache::dir_cache::DbRow;
using cloudapi::cache::dir_cache::DirCache;
using cloudapi::cache::dir_cache::dir_cache;
using cloudapi::cache::dir_cache::init_dir_cache;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::EntryPtr;

namespace {

// The tests write through the cache and then either restart it and read back, or query the
// database file directly. Some changes reach the database after the call has returned, so drain()
// has to come before a query that depends on them.
class Persistence : public DirCacheFixture {};

TEST_F(Persistence, ListingsSurviveARestart) {
    // The name contains both LIKE wildcards, so a path lookup that treated it as a pattern could
    // pick up other folders.
    const EntryPtr d = dir("d", "Docs_%", *acc);
    merge("/acc", {d, file("1", "top", *acc)});
    merge("/acc/Docs_%", {file("2", "inner.txt", *d)});
    ASSERT_TRUE(block_on(cache->expire_item(VPath("/acc/Docs_%"))));
    restart();
    // get_item looks only in memory, which is empty after the restart. The cached() call below is
    // what brings the listing in from the database.
    EXPECT_FALSE(cache->get_item(VPath("/acc")));
    const auto listing = cached("/acc/Docs_%");
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(listing->children), std::vector<std::string>{"inner.txt"});
    EXPECT_TRUE(listing->stale) << "the forced expiry is stored too";
    EXPECT_EQ(names_at("/acc"), (std::vector<std::string>{"Docs_%", "top"}))
        << "the ancestor was loaded on the way";
    // The path is built through the loaded parents, so a child attached to the wrong entry would
    // show here.
    EXPECT_EQ(listing->children.front()->get_path(), "/acc/Docs_%/inner.txt");
}

TEST_F(Persistence, RowsOfAnUnknownAccountFailTheLoadAndStay) {
    merge("/acc", {dir("d", "d", *acc)});
    merge("/acc/d", {file("2", "x", *acc)});
    // Without the registration no account matches the api_name and api_user of the stored rows, so
    // their entries cannot be rebuilt.
    registration.reset();
    restart();
    // The load fails as a whole instead of giving an empty listing, and both rows, "d" and "x",
    // stay, so nothing is lost while the account is away.
    EXPECT_FALSE(cached("/acc/d"));
    EXPECT_EQ(rows("SELECT * FROM files").size(), 2u);
    EXPECT_NE(logged_text().find("load_entry_from_db entry d, parent \"/acc\" error"),
              std::string::npos);
    // Registers the account again, so that the test leaves the fixture as it found it.
    registration.emplace(fake, "/acc");
}

TEST_F(Persistence, SubtreesMatchExactlyNotLikePatterns) {
    // Read as LIKE patterns, "a_b" would also match "axb" and, since SQLite ignores ASCII case
    // there, "A_B", while "a%" would match every name here. "a_b2" catches a prefix test that
    // forgets the slash.
    const std::vector<std::string> folders{"a_b", "axb", "A_B", "a%", "aZ", "a_b2"};
    std::vector<EntryPtr> children;
    for (const auto& name : folders) children.push_back(dir("id-" + name, name, *acc));
    merge("/acc", children);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        merge("/acc/" + folders[i], {file("f-" + folders[i], "f", *children[i])});
        merge("/acc/" + folders[i] + "/sub", {});
    }
    ASSERT_TRUE(block_on(cache->expire_subtree(VPath("/acc/a_b"))));
    ASSERT_TRUE(block_on(cache->expire_subtree(VPath("/acc/a%"))));
    // A forced expiry is stored as insert time 0, so this query finds exactly the expired
    // listings: the two folders and the "sub" below each.
    EXPECT_EQ(texts("SELECT path FROM cached_item WHERE insert_time = 0 ORDER BY path"),
              (std::vector<std::string>{"/acc/a%", "/acc/a%/sub", "/acc/a_b", "/acc/a_b/sub"}));
    block_on(cache->remove_item(VPath("/acc"), "a_b", true, false));
    drain();
    // Six folders with a "sub" each, plus "/acc", make 13 listings. Removing "a_b" takes two of
    // them and leaves these 11.
    EXPECT_EQ(texts("SELECT path FROM cached_item ORDER BY path"),
              (std::vector<std::string>{"/acc", "/acc/A_B", "/acc/A_B/sub", "/acc/a%",
                                        "/acc/a%/sub", "/acc/aZ", "/acc/aZ/sub", "/acc/a_b2",
                                        "/acc/a_b2/sub", "/acc/axb", "/acc/axb/sub"}));
    EXPECT_TRUE(texts("SELECT id FROM files WHERE id IN ('id-a_b', 'f-a_b')").empty());
    EXPECT_EQ(texts("SELECT id FROM files WHERE id = 'f-axb'").size(), 1u);
}

TEST_F(Persistence, WritersRetryWhileAnotherConnectionHoldsTheLock) {
    const EntryPtr a = dir("a", "a", *acc);
    merge("/acc", {a, dir("b", "b", *acc)});
    merge("/acc/a", {file("f", "f", *a)});
    merge("/acc/b", {});
    auto blocker = DbConnection::open(folder / "dir_cache.sqlite");
    ASSERT_TRUE(blocker);
    // BEGIN IMMEDIATE takes the write lock at once without changing anything, so other writers
    // find the database busy until the COMMIT.
    ASSERT_TRUE(blocker->execute("BEGIN IMMEDIATE"));
    // This returns while the lock is still held, so the database write must happen apart from the
    // call. If the call waited for it, the COMMIT below would never be reached.
    block_on(cache->rename_entry(VPath("/acc/a/f"), VPath("/acc/b/g"), "g", "f", "FakeCloud",
                                 "fake-user", false, false));
    // The writer keeps failing with a busy database until the lock goes.
    for (int i = 0; i < 500 && logged_text().find("rename_entry_in_db failed with database "
                                                  "busy") == std::string::npos;
         ++i) {
        // At most 500 rounds of 20 ms, about 10 seconds. If the message never comes, the loop just
        // ends and the check below fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(logged_text().find("rename_entry_in_db failed with database busy"),
              std::string::npos);
    // Only now can the writer's next attempt succeed; drain() then waits for it before the row is
    // read.
    ASSERT_TRUE(blocker->execute("COMMIT"));
    drain();
    EXPECT_EQ(texts("SELECT name FROM files WHERE parent_id = (SELECT id FROM cached_item WHERE "
                    "path = '/acc/b')"),
              std::vector<std::string>{"g"});
}

TEST_F(Persistence, FreshFileGetsTheSchemaInWriteAheadLogging) {
    EXPECT_EQ(texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"parent_index", "path_index"}));
    // pk is a column's position in the primary key, counted from 1, and 0 for columns outside it,
    // so the query returns the key in its order.
    EXPECT_EQ(texts("SELECT name FROM pragma_table_info('files') WHERE pk > 0 ORDER BY pk"),
              (std::vector<std::string>{"id", "api_name", "api_user"}));
}

TEST_F(Persistence, OldLayoutsAreUpgradedKeepingRows) {
    // The cache has to let go of the database before its file is deleted and replaced by one in
    // the old layout.
    cache.reset();
    std::filesystem::remove(folder / "dir_cache.sqlite");
    {
        auto db = DbConnection::open(folder / "dir_cache.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("CREATE TABLE cached_item (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "path TEXT NOT NULL UNIQUE, time_to_live_secs INTEGER, "
                                "insert_time INTEGER NOT NULL)"));
        ASSERT_TRUE(db->execute("INSERT INTO cached_item VALUES (7, '/acc', 5, 1700000000)"));
        // Here the id alone is the key. SQLite cannot alter a primary key in place, so the upgrade
        // has to rebuild the table and carry its rows over.
        ASSERT_TRUE(db->execute(
            "CREATE TABLE files (id TEXT NOT NULL PRIMARY KEY, parent_id INTEGER NOT NULL, name "
            "TEXT NOT NULL, file_type INTEGER NOT NULL, size INTEGER NOT NULL, create_time "
            "INTEGER NOT NULL, access_time INTEGER NOT NULL, write_time INTEGER NOT NULL, "
            "api_name TEXT NOT NULL, api_user TEXT NOT NULL, thumbnail_url TEXT, preview_url "
            "TEXT, file_hash TEXT, custom_data TEXT, original_name TEXT NOT NULL)"));
        ASSERT_TRUE(db->execute("INSERT INTO files VALUES ('x', 7, 'kept.txt', 4, 3, 0, 0, 0, "
                                "'FakeCloud', 'fake-user', NULL, NULL, NULL, NULL, 'kept.txt')"));
    }
    restart();
    // The id 7 must survive, because the file's parent_id refers to it; with a new number
    // "kept.txt" would belong to no folder.
    EXPECT_EQ(rows("SELECT id, path, insert_time FROM cached_item WHERE id = 7"),
              (std::vector<DbRow>{{std::int64_t{7}, std::string("/acc"), std::int64_t{1700000000}}}));
    EXPECT_EQ(rows("SELECT name FROM pragma_table_info('files') WHERE pk > 0").size(), 3u);
    EXPECT_EQ(names_at("/acc"), std::vector<std::string>{"kept.txt"});
    // Preparing a current file again changes nothing.
    restart();
    EXPECT_EQ(names_at("/acc"), std::vector<std::string>{"kept.txt"});
}

TEST_F(Persistence, PoolThatCannotOpenLeavesTheCacheInMemory) {
    // A regular file stands where a folder is needed, so no database can be created below it.
    const auto blocked = folder / "not-a-folder";
    write_file(blocked, "x");
    auto pool = DbPool::open(blocked / "dir_cache.sqlite");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), ErrorKind::ConnectionPoolError);
    // This cache never gets a pool, and its callback drops the events. Adding and looking up must
    // work from memory alone.
    DirCache memory_only([](std::vector<ChangeEvent>) {});
    block_on(memory_only.add_item(VPath("/acc"), file("1", "a", *acc), false));
    EXPECT_TRUE(memory_only.get_item(VPath("/acc")));
    block_on(memory_only.apply_persistence_change(false, true));
    EXPECT_TRUE(get_system_settings().dir_cache_persistence) << "the setting is left alone";
}

TEST_F(Persistence, StartUpWithoutAUsablePoolKeepsRunningInMemory) {
    const auto blocked = folder / "not-a-folder";
    write_file(blocked, "x");
    // The setting now points below a regular file, so start-up is bound to fail at opening the
    // pool.
    update_system_settings([&](SystemSettings& s) { s.dir_cache_persistence_location = blocked; });
    block_on(init_dir_cache());
    EXPECT_FALSE(dir_cache().has_pool());
    EXPECT_NE(logged_text().find("Failed to create pool."), std::string::npos);
    // The configured location is kept although it could not be used; falling back to memory does
    // not rewrite the user's setting.
    EXPECT_EQ(get_system_settings().dir_cache_persistence_location, blocked);
    block_on(dir_cache().add_item(VPath("/acc"), file("1", "a", *acc), false));
    EXPECT_TRUE(dir_cache().get_item(VPath("/acc")));
}

}  // namespace
}  // namespace cloudapi::testing
