// Which listings a local change invents: a folder never listed gets a
// partial one until a fetched listing is merged into it; the root and a
// listed folder never become partial.
#include <gtest/gtest.h>

#include "dir_cache_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::EntryPtr;

namespace {

using PartialListings = DirCacheFixture;

// Each case adds one entry to a folder through add_item and looks at the flag of the listing that
// results. The unlisted folder then gets a second addition and a fetched listing, and that merge
// has to clear the flag.
TEST_F(PartialListings, AnInventedListingIsPartialUntilAFetchedOneIsMerged) {
    struct Case {
        const char* what;
        std::string folder;
        bool listed_before;
        bool partial;
    };
    const Case cases[] = {
        {"a folder never listed", "/acc/unlisted", false, true},
        {"a listed folder", "/acc/listed", true, false},
        {"the root, made only of additions", "/", false, false},
    };
    for (const auto& c : cases) {
        // Drops what the cache already holds, so that add_item has to build the root's listing
        // from the addition alone.
        if (c.folder == "/") cache->remove_cached_listings_under(VPath("/"));
        if (c.listed_before) merge(c.folder, {file("old", "old.txt", *acc)});
        block_on(cache->add_item(VPath(c.folder), file(std::string("new-") + c.what, "new.txt", *acc), true));
        const auto listing = cached(c.folder, false);
        ASSERT_TRUE(listing) << c.what;
        EXPECT_EQ(listing->partial, c.partial) << c.what;
    }
    // A second local addition comes before the fetch, so the merge meets a listing made of several
    // invented entries.
    block_on(cache->add_item(VPath("/acc/unlisted"), file("again", "again.txt", *acc), true));
    merge("/acc/unlisted", {file("fetched", "fetched.txt", *acc)});
    const auto merged = cached("/acc/unlisted", false);
    ASSERT_TRUE(merged);
    EXPECT_FALSE(merged->partial) << "a fetched listing is the folder's whole listing";
}

TEST_F(PartialListings, AnInventedListingStaysPartialAfterARestart) {
    const EntryPtr unlisted = dir("u", "unlisted", *acc);
    const EntryPtr listed = dir("l", "listed", *acc);
    // Both folders need a stored row under "/acc", because after the restart they are loaded from
    // the database by way of their parent.
    merge("/acc", {unlisted, listed});
    block_on(cache->add_item(VPath("/acc/unlisted"), file("n", "new.txt", *unlisted), false));
    // The counterpart: a folder whose listing was fetched must not come back marked as partial, so
    // the flag cannot simply be set on every load.
    merge("/acc/listed", {file("old", "old.txt", *listed)});
    restart();
    const auto invented = cached("/acc/unlisted", false);
    ASSERT_TRUE(invented);
    // The one added entry is all that was stored, which is why the listing may not pass for
    // complete.
    EXPECT_EQ(names(invented->children), std::vector<std::string>{"new.txt"});
    EXPECT_TRUE(invented->partial) << "its stored form is all the database knows";
    const auto fetched = cached("/acc/listed", false);
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->partial);
}

}  // namespace
}  // namespace cloudapi::testing
