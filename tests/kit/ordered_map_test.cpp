/*
 * Checks a map that is walked in the order its keys were first inserted and is also looked up by
 * key. The two views have to agree after each change, so the tests compare the walked contents and
 * then erase, find or insert by key. Copies and moved-to maps get the same checks, since each
 * needs a lookup that refers to its own entries.
 */
#include "kit/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cloudapi {

using cloudapi::kit::OrderedMap;

namespace {

using Map = OrderedMap<std::string, int>;
using Pairs = std::vector<std::pair<std::string, int>>;

// Copies the entries out in walking order, so that one comparison checks keys, values and order
// together.
Pairs contents(const Map& map) {
    Pairs out;
    for (const auto& [key, value] : map) {
        out.emplace_back(key, value);
    }
    return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    Map map;
    EXPECT_TRUE(map.insert_or_assign("c", 1).second);
    EXPECT_TRUE(map.insert_or_assign("a", 2).second);
    // The bool in the returned pair tells whether the key was new, for try_emplace as for
    // insert_or_assign.
    EXPECT_TRUE(map.try_emplace("b", 3).second);
    EXPECT_EQ(contents(map), (Pairs{{"c", 1}, {"a", 2}, {"b", 3}}));

    EXPECT_FALSE(map.insert_or_assign("c", 10).second) << "re-assignment keeps the place";
    EXPECT_FALSE(map.try_emplace("a", 20).second) << "try_emplace leaves a present key alone";
    EXPECT_EQ(contents(map), (Pairs{{"c", 10}, {"a", 2}, {"b", 3}}));

    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    EXPECT_EQ(contents(map), (Pairs{{"c", 10}, {"b", 3}})) << "erase keeps the others in order";

    map.insert_or_assign("a", 4);
    EXPECT_EQ(contents(map), (Pairs{{"c", 10}, {"b", 3}, {"a", 4}})) << "re-inserted after erase goes last";

    ASSERT_NE(map.get("b"), nullptr);
    EXPECT_EQ(*map.get("b"), 3);
    EXPECT_EQ(map.get("x"), nullptr);
    EXPECT_TRUE(map.contains("c"));
    EXPECT_EQ(map.find("x"), map.end());
    EXPECT_EQ(map.size(), 3u);
}

TEST(OrderedMap, EraseWhileWalking) {
    Map map;
    for (int i = 0; i < 10; ++i) {
        map.insert_or_assign(std::to_string(i), i);
    }
    for (auto it = map.begin(); it != map.end();) {
        // erase() returns the iterator after the removed entry; advancing the erased one instead
        // would be invalid. Entries 0, 3, 6 and 9 go, and erasing 9, the last, yields end() and
        // stops the loop.
        it = it->second % 3 == 0 ? map.erase(it) : std::next(it);
    }
    EXPECT_EQ(contents(map), (Pairs{{"1", 1}, {"2", 2}, {"4", 4}, {"5", 5}, {"7", 7}, {"8", 8}}));
    EXPECT_FALSE(map.contains("3")) << "the index forgets erased entries";
    EXPECT_TRUE(map.try_emplace("3", 33).second);
}

TEST(OrderedMap, CopiesAndMovesAreIndependentAndIndexed) {
    Map original;
    original.insert_or_assign("x", 1);
    original.insert_or_assign("y", 2);

    Map copy(original);
    *copy.get("x") = 100;
    copy.erase("y");
    copy.insert_or_assign("z", 3);
    EXPECT_EQ(contents(original), (Pairs{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(contents(copy), (Pairs{{"x", 100}, {"z", 3}}));

    Map assigned;
    assigned.insert_or_assign("old", 0);
    // Assignment replaces what was there: "old" is gone from the contents below.
    assigned = original;
    original.erase("x");
    EXPECT_EQ(contents(assigned), (Pairs{{"x", 1}, {"y", 2}}));
    // The original has already lost x, so this succeeds only if the assigned map finds the key
    // among its own entries.
    EXPECT_TRUE(assigned.erase("x"));

    Map moved(std::move(copy));
    EXPECT_TRUE(moved.erase("x"));
    EXPECT_EQ(contents(moved), (Pairs{{"z", 3}}));
}

}  // namespace
}  // namespace cloudapi
