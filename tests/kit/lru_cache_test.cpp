/*
 * Checks which entry a full cache gives up, and that put() returns it to the caller. Both get()
 * and put() make an entry the newest, while contains() leaves the order alone. The steps build on
 * each other, so moving one changes the evictions expected after it.
 */
#include "kit/lru_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace cloudapi {

using cloudapi::kit::LruCache;

namespace {

using Evicted = std::optional<std::pair<std::string, int>>;

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
    LruCache<std::string, int> cache(3);
    EXPECT_EQ(cache.put("a", 1), std::nullopt);
    EXPECT_EQ(cache.put("b", 2), std::nullopt);
    EXPECT_EQ(cache.put("c", 3), std::nullopt);

    ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recently used
    // Oldest first, the order was b, c, a after the get, so b goes and c, a, d remain.
    EXPECT_EQ(cache.put("d", 4), Evicted(std::pair<std::string, int>("b", 2)));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_EQ(cache.size(), 3u);

    EXPECT_EQ(cache.put("c", 30), std::nullopt) << "replacing is a use, not a new entry";
    // Replacing c made the order a, d, c: a goes now and d with the next put.
    EXPECT_EQ(cache.put("e", 5), Evicted(std::pair<std::string, int>("a", 1)));
    EXPECT_EQ(cache.put("f", 6), Evicted(std::pair<std::string, int>("d", 4)));
    ASSERT_NE(cache.get("c"), nullptr);
    EXPECT_EQ(*cache.get("c"), 30);

    EXPECT_TRUE(cache.contains("e"));  // contains is not a use: e stays the oldest
    EXPECT_EQ(cache.put("g", 7), Evicted(std::pair<std::string, int>("e", 5)));
}

TEST(LruCache, EraseAndEdgeCapacities) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    // erase() hands back the removed value, or nullopt when the key is absent.
    EXPECT_EQ(cache.erase("a"), 1);
    EXPECT_EQ(cache.erase("a"), std::nullopt);
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_EQ(cache.put("c", 3), std::nullopt) << "the erased entry freed its place";
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.put("d", 4), std::nullopt);

    LruCache<std::string, int> one(1);
    one.put("x", 1);
    EXPECT_EQ(one.put("y", 2), Evicted(std::pair<std::string, int>("x", 1)));
    EXPECT_EQ(*one.get("y"), 2);

    // With capacity 0, put() returns the very entry it was given.
    LruCache<std::string, int> none(0);
    EXPECT_EQ(none.put("x", 1), Evicted(std::pair<std::string, int>("x", 1))) << "nothing is kept";
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace cloudapi
