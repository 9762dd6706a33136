// Look-ups, staleness by lifetime, forced expiry and the sweeper.
#include <gtest/gtest.h>

#include <chrono>

#include "dir_cache_fixture.hpp"
#include "cache/file_properties.hpp"
#include "kit/clock.hpp"

namespace cloudapi::testing {

using cloudapi::cache::file_properties;
using cloudapi::kit::ManualClock;
using cloudapi::kit::RealClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;

namespace {

using std::chrono::seconds;

// Gives the tests a small tree, /acc holding docs and /acc/docs holding a.txt, with time standing
// still until a test calls advance() on the manual clock.
class Staleness : public DirCacheFixture {
protected:
    void SetUp() override {
        DirCacheFixture::SetUp();
        update_system_settings([](SystemSettings& s) { s.dir_cache_persistence = false; });
        docs = dir("docs-id", "docs", *acc);
        merge("/acc", {docs});
        merge("/acc/docs", {file("f1", "a.txt", *docs)});
    }

    // A missing listing is recorded as a test failure and answered with false, so nothing is read
    // through a null listing.
    bool stale(const std::string& path, bool check_expires = true) {
        auto listing = cached(path, check_expires);
        EXPECT_TRUE(listing) << path;
        return listing && listing->stale;
    }

    // Declared before `scoped`, which is built from it: members are destroyed in reverse order, so
    // the clock outlives its user.
    ManualClock manual;
    ScopedClock scoped{manual};
    EntryPtr docs;
};

TEST_F(Staleness, LifetimeCountsWholeSecondsStrictlyGreater) {
    struct Case {
        std::uint64_t ttl;
        int waited;
        bool stale;
    };
    // With a lifetime of 60 a listing is still fresh at exactly 60 seconds and stale at 61; a
    // lifetime of 0 sets no age limit.
    for (const Case& c : {Case{60, 60, false}, Case{60, 61, true}, Case{0, 100000, false}}) {
        update_system_settings([&](SystemSettings& s) { s.dir_cache_ttl_secs = c.ttl; });
        // Merging again restarts the listing's age. Without it the second case would be judged at
        // 60 + 61 = 121 seconds and would miss the limit.
        merge("/acc/docs", {file("f1", "a.txt", *docs)});
        manual.advance(seconds(c.waited));
        EXPECT_EQ(stale("/acc/docs"), c.stale) << c.ttl << " " << c.waited;
        EXPECT_FALSE(stale("/acc/docs", false)) << "without check_expires nothing is stale";
    }
}

TEST_F(Staleness, FolderLifetimeOverridesTheGlobalOne) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 10; });
    block_on(file_properties().set_dir_cache_time_secs(VPath("/acc/docs"), 100));
    // At 50 seconds docs is within its own 100, while /acc is past the global 10.
    manual.advance(seconds(50));
    EXPECT_FALSE(stale("/acc/docs"));
    EXPECT_TRUE(stale("/acc"));
    block_on(file_properties().set_dir_cache_time_secs(VPath("/acc/docs"), std::nullopt));
}

TEST_F(Staleness, ForcedExpiryAndTheRoot) {
    // With no age limit in force, only the explicit expiry can make a listing stale. Expiring the
    // root succeeds too, yet leaves it fresh.
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 0; });
    ASSERT_TRUE(block_on(cache->expire_item(VPath("/acc/docs"))));
    EXPECT_TRUE(stale("/acc/docs"));
    EXPECT_FALSE(stale("/acc/docs", false));
    ASSERT_TRUE(block_on(cache->expire_item(VPath("/"))));
    EXPECT_FALSE(stale("/"));
    // Expiring a folder that has no listing creates none.
    ASSERT_TRUE(block_on(cache->expire_item(VPath("/acc/none"))));
    EXPECT_FALSE(cached("/acc/none"));
    EXPECT_FALSE(block_on(cache->get_cached_subfiles(VPath("/acc"), true, false)))
        << "force_refresh never answers from the cache";
}

TEST_F(Staleness, ExpireSubtreeMatchesWholeComponents) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 0; });
    merge("/acc/docs/x", {});
    // Begins with the text "/acc/docs" but is another folder, so a plain prefix comparison would
    // expire it as well.
    merge("/acc/docsy", {});
    ASSERT_TRUE(block_on(cache->expire_subtree(VPath("/acc/docs"))));
    EXPECT_TRUE(stale("/acc/docs"));
    EXPECT_TRUE(stale("/acc/docs/x"));
    EXPECT_FALSE(stale("/acc/docsy"));
    EXPECT_FALSE(stale("/acc"));
}

TEST_F(Staleness, ListingFromTheFutureIsFresh) {
    manual.advance(seconds(3600));
    merge("/acc/docs", {file("f1", "a.txt", *docs)});
    RealClock real;
    // From here on the age is measured by the real clock, although the listing was merged under
    // the manual one.
    ScopedClock back{real};
    EXPECT_FALSE(stale("/acc/docs"));
}

class Sweeper : public Staleness {};

TEST_F(Sweeper, DropsOldListingsUnlessAChildIsHeldElsewhere) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 30; });
    merge("/acc/held", {file("h1", "open.txt", *acc)});
    merge("/acc/idle", {file("i1", "idle.txt", *acc)});
    // An open handle holds a copy of the entry: it shares the entry's state.
    const Entry held = *cache->get_item(VPath("/acc/held"))->children.front();
    // One second past the lifetime of 30, so `held` survives because of the copy above and not
    // because of its age.
    manual.advance(seconds(31));
    EXPECT_GE(cache->sweep(), 1u);
    EXPECT_TRUE(cache->get_item(VPath("/acc/held")));
    EXPECT_FALSE(cache->get_item(VPath("/acc/idle")));
    EXPECT_TRUE(cache->get_item(VPath("/"))) << "the root listing is never dropped";
}

TEST_F(Sweeper, KeepsFreshListingsWhileNothingIsPersisted) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_ttl_secs = 0; });
    manual.advance(seconds(100000));
    cache->sweep();
    EXPECT_TRUE(cache->get_item(VPath("/acc/docs")));
}

TEST_F(Sweeper, WithPersistenceIdleListingsLeaveMemoryAndComeBack) {
    update_system_settings([](SystemSettings& s) { s.dir_cache_persistence = true; });
    // SetUp() merged these listings with persistence off. They are dropped and merged again so
    // that the database gets them before the sweep.
    cache->remove_cached_listings_under(VPath("/acc"));
    merge("/acc", {docs});
    merge("/acc/docs", {file("f1", "a.txt", *docs)});
    cache->sweep();
    EXPECT_FALSE(cache->get_item(VPath("/acc/docs")));
    // This look-up is what loads the listing back; the get_item() calls around it only see what is
    // in memory.
    EXPECT_EQ(names_at("/acc/docs"), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(cache->get_item(VPath("/acc/docs"))) << "loaded back from the database";
}

}  // namespace
}  // namespace cloudapi::testing
