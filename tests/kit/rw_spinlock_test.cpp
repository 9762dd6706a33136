/*
 * Stress and rule tests for a reader/writer spin lock and for Cell, a holder of one shared value.
 * The stress tests start threads that work on a value with a checkable invariant, raise an atomic
 * flag when it is seen broken, and check the flag only after every thread has been joined. The
 * lock is used both through the standard guards and by direct calls, where each successful acquire
 * needs its own release.
 */
#include "kit/rw_spinlock.hpp"
#include "kit/cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudapi {

using cloudapi::kit::Cell;
using cloudapi::kit::RwSpinLock;

namespace {

TEST(RwSpinLock, ExcludesWritersFromReadersAndEachOther) {
    RwSpinLock lock;
    // Two halves of one value: a writer changes both, a reader must never see
    // them differ. The counters of threads inside catch any overlap.
    long first = 0;
    long second = 0;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> torn{false};
    constexpr int kWriters = 3;
    constexpr int kReaders = 5;
    constexpr int kRounds = 20000;

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock guard(lock);
                // fetch_add returns the count before this writer entered, so anything but 0 means
                // that another writer is inside.
                if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) {
                    overlap = true;
                }
                // Plain, non-atomic increments: only the lock keeps updates from being lost or
                // seen half done.
                ++first;
                ++second;
                // Counted down while the guard still holds the lock. After the release, the next
                // holder could still find this thread counted and report a false overlap.
                writers_inside.fetch_sub(1);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::shared_lock guard(lock);
                readers_inside.fetch_add(1);
                if (writers_inside.load() != 0) {
                    overlap = true;
                }
                if (first != second) {
                    torn = true;
                }
                readers_inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(torn);
    // 3 writers times 20000 rounds make 60000; a lost increment would leave less.
    EXPECT_EQ(first, long{kWriters} * kRounds);
    EXPECT_EQ(second, first);
}

TEST(RwSpinLock, TryLockRespectsHolders) {
    RwSpinLock lock;

    lock.lock_shared();
    EXPECT_TRUE(lock.try_lock_shared()) << "readers share";
    EXPECT_FALSE(lock.try_lock()) << "a writer waits for readers";
    // Two releases, one for lock_shared and one for the try that succeeded.
    lock.unlock_shared();
    lock.unlock_shared();

    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();

    EXPECT_TRUE(lock.try_lock_shared()) << "free again after the writer";
    lock.unlock_shared();
}

TEST(RwSpinLock, WaitingWriterKeepsNewReadersOut) {
    RwSpinLock lock;
    lock.lock_shared();
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        std::unique_lock guard(lock);
        writer_done = true;
    });
    // Once the writer waits, new readers are turned away even though only
    // readers hold the lock.
    while (lock.try_lock_shared()) {
        // Success means the writer is not waiting yet. The extra hold must be given back, or the
        // writer could never get in.
        lock.unlock_shared();
        std::this_thread::yield();
    }
    // The shared hold taken at the start is still in place, so the writer cannot have got through.
    EXPECT_FALSE(writer_done);
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(writer_done);
    // Readers get in again, so the waiting writer left no mark behind that blocks them.
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(Cell, ReadersNeverSeeAHalfWrittenValue) {
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    Cell<std::string> cell(a);
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string seen = cell.get();
                // Both ways of reading are tested: the result of get() and the reference handed to
                // the callback.
                bool consistent = cell.with_read([&](const std::string& v) { return v == a || v == b; });
                if ((seen != a && seen != b) || !consistent) {
                    torn = true;
                }
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds store a and even ones b, so the last round, 19999, leaves a. The differing
        // lengths make a mix of the two easier to notice.
        cell.set(i % 2 ? a : b);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_FALSE(torn);
    EXPECT_EQ(cell.get(), a);
}

TEST(Cell, WithWriteIsOneStep) {
    Cell<long> counter(0);
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The increment reads and writes within one call; a get() followed by a set()
                // could lose the updates of other threads.
                counter.with_write([](long& v) { ++v; });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter.get(), long{kThreads} * kRounds);
    // with_write hands back the callback's result: 6 * 20000 = 120000, doubled to 240000.
    EXPECT_EQ(counter.with_write([](long& v) { return v *= 2; }), 2L * kThreads * kRounds);
}

}  // namespace
}  // namespace cloudapi
