/*
 * Tests for a map split into shards: its shard count, the results of its single-key calls, and its
 * behaviour under concurrent inserts, walks and removals. The concurrent tests give each thread
 * its own keys or its own result row, join all threads, and then compare the map with what the
 * threads recorded. The last test removes values whose destruction calls back into the same map.
 */
#include "kit/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cloudapi {

using cloudapi::kit::ShardedMap;

namespace {

TEST(ShardedMap, ShardCountIsAPowerOfTwoOfAtLeastTwo) {
    struct Case {
        std::size_t asked;
        std::size_t expected;
    };
    // 0 and 1 are raised to the minimum of 2, 16 is kept, and 3 and 17 go up to the next power of
    // two, 4 and 32.
    for (const Case& c : std::vector<Case>{{0, 2}, {1, 2}, {2, 2}, {3, 4}, {16, 16}, {17, 32}}) {
        ShardedMap<int, int> map(c.asked);
        EXPECT_EQ(map.shard_count(), c.expected) << "asked for " << c.asked;
    }
    ShardedMap<int, int> by_default;
    EXPECT_GE(by_default.shard_count(), 2u);
    // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
    EXPECT_EQ(by_default.shard_count() & (by_default.shard_count() - 1), 0u);
}

TEST(ShardedMap, SingleKeyOperations) {
    ShardedMap<std::string, int> map(4);
    EXPECT_EQ(map.get("a"), std::nullopt);
    EXPECT_EQ(map.insert_or_assign("a", 1), std::nullopt);
    EXPECT_EQ(map.insert_or_assign("a", 2), 1) << "returns the replaced value";
    EXPECT_EQ(map.get("a"), 2);

    // The pair tells whether this call inserted, and which value is in place afterwards.
    EXPECT_EQ(map.try_emplace("a", 9), std::make_pair(false, 2)) << "present: unchanged";
    EXPECT_EQ(map.try_emplace("b", 3), std::make_pair(true, 3));

    // With a callback that returns nothing, update reports whether the key was present. Here 2
    // becomes 12.
    EXPECT_EQ(map.update("a", [](int& v) { v += 10; }), true);
    EXPECT_EQ(map.update("zz", [](int& v) { v += 10; }), false);
    // With a callback that returns a value, update passes it on in an optional. This callback does
    // not assign to v, so 24 is returned while 12 stays stored.
    EXPECT_EQ(map.update("a", [](int& v) { return v * 2; }), std::optional<int>(24));
    EXPECT_EQ(map.update("zz", [](int& v) { return v * 2; }), std::nullopt);
    EXPECT_EQ(map.get("a"), 12);

    // A false predicate and an absent key both give nullopt, so the result alone does not tell
    // them apart; a removal gives the removed value.
    EXPECT_EQ(map.erase_if("a", [](int v) { return v > 100; }), std::nullopt);
    EXPECT_TRUE(map.contains("a")) << "predicate false: kept";
    EXPECT_EQ(map.erase_if("a", [](int v) { return v == 12; }), 12);
    EXPECT_FALSE(map.contains("a"));
    EXPECT_EQ(map.erase("b"), 3);
    EXPECT_EQ(map.erase("b"), std::nullopt);
    EXPECT_TRUE(map.empty());
}

TEST(ShardedMap, ConcurrentTryEmplaceInsertsEachKeyOnce) {
    ShardedMap<int, int> map(4);
    constexpr int kThreads = 8;
    constexpr int kKeys = 5000;
    // winners[t][k]: thread t inserted key k; seen[t][k]: the value t was told is in place.
    std::vector<std::vector<char>> winners(kThreads, std::vector<char>(kKeys));
    // Each thread writes only its own row, so the rows need no lock and are read after the join.
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kKeys));
    std::atomic<int> makes{0};
    ShardedMap<int, int> lazy(4);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                auto [inserted, value] = map.try_emplace(k, t);
                winners[t][k] = inserted;
                seen[t][k] = value;
                // Which thread wins a key here is independent of the first map; only the number of
                // factory calls is checked.
                lazy.try_emplace_with(k, [&] {
                    makes.fetch_add(1);
                    return t;
                });
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }

    EXPECT_EQ(map.size(), std::size_t{kKeys});
    // 8 threads make 40000 calls for 5000 keys, yet only 5000 of them may run the factory.
    EXPECT_EQ(makes.load(), kKeys) << "make runs only for the inserting call";
    for (int k = 0; k < kKeys; ++k) {
        int inserts = 0;
        int winner = -1;
        for (int t = 0; t < kThreads; ++t) {
            if (winners[t][k]) {
                ++inserts;
                winner = t;
            }
        }
        // Must hold before the checks below, which take winner as the one thread that inserted the
        // key.
        ASSERT_EQ(inserts, 1) << "key " << k;
        EXPECT_EQ(map.get(k), winner);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t][k], winner) << "thread " << t << " was told another value for key " << k;
        }
    }
}

TEST(ShardedMap, WalksAndRetainRunBesideWriters) {
    ShardedMap<int, int> map(8);
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 20000;
    std::atomic<int> writers_left{kWriters};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // The writers' key ranges do not overlap: writer 1 inserts 20000 to 39999.
                const int key = w * kPerWriter + i;
                map.insert_or_assign(key, key);
                // The two sign flips cancel out, but a walk between them may see the negative
                // value. A writer's first key reaches into its neighbour's range, at 19999 for
                // example. Such keys are odd and dropped in the end, so the even keys are flipped
                // only by the writer that inserted them. An absent key is left alone.
                map.update(key - 1, [](int& v) { v = -v; });
                map.update(key - 1, [](int& v) { v = -v; });
            }
            // Comes last, so the walking thread keeps going until each writer has finished its
            // inserts.
            writers_left.fetch_sub(1);
        });
    }
    std::atomic<bool> bad_value{false};
    threads.emplace_back([&] {
        while (writers_left.load() > 0) {
            map.retain([](const int& key, int&) { return key % 2 == 0; });
            map.for_each([&](const int& key, const int& value) {
                if (value != key && value != -key) {
                    bad_value = true;
                }
            });
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad_value);

    // Writers may have added odd keys after the walker's last pass, so one more pass is needed
    // before counting.
    map.retain([](const int& key, int&) { return key % 2 == 0; });
    // Half of the 80000 keys are even, which leaves 40000.
    EXPECT_EQ(map.size(), std::size_t{kWriters} * kPerWriter / 2);
    std::size_t walked = 0;
    map.for_each([&](const int& key, const int& value) {
        EXPECT_EQ(key % 2, 0);
        EXPECT_EQ(value, key);
        ++walked;
    });
    EXPECT_EQ(walked, map.size());
    map.clear();
    EXPECT_TRUE(map.empty());
}

// A value whose destruction uses the map that held it, as a record does
// when dropping it unregisters something else. Removal must release the
// shard lock before the value dies, or this deadlocks.
TEST(ShardedMap, RemovedValuesDieOutsideTheLock) {
    using Map = ShardedMap<int, std::shared_ptr<int>>;
    struct Case {
        const char* name;
        std::function<void(Map&)> remove;
        // clear() walks shard by shard and may also clear what the dying
        // value inserted into a shard not yet walked.
        bool removes_everything = false;
    };
    // Each case drops the value under key 1 in a different way; insert_or_assign does so by
    // replacing it.
    const std::vector<Case> cases = {
        {"erase", [](Map& m) { m.erase(1); }},
        {"erase_if", [](Map& m) { m.erase_if(1, [](const std::shared_ptr<int>&) { return true; }); }},
        {"insert_or_assign", [](Map& m) { m.insert_or_assign(1, nullptr); }},
        {"retain", [](Map& m) { m.retain([](const int& key, std::shared_ptr<int>&) { return key != 1; }); }},
        {"clear", [](Map& m) { m.clear(); }, true},
    };
    for (const Case& c : cases) {
        // Three keys in two shards, so at least two of them must share a shard and its lock.
        Map map(2);
        bool destroyed = false;
        map.insert_or_assign(2, std::make_shared<int>(2));
        // The map ends up with the only reference, so this deleter runs when the removal drops it.
        // It both inserts and erases, and each of these needs a shard lock.
        map.insert_or_assign(1, std::shared_ptr<int>(new int(1), [&](int* p) {
                                 delete p;
                                 map.insert_or_assign(3, nullptr);
                                 map.erase(2);
                                 destroyed = true;
                             }));
        c.remove(map);
        EXPECT_TRUE(destroyed) << c.name;
        EXPECT_FALSE(map.contains(2)) << c.name;
        if (!c.removes_everything) {
            EXPECT_TRUE(map.contains(3)) << c.name;
        }
    }
}

}  // namespace
}  // namespace cloudapi
