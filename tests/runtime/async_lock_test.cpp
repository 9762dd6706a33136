/*
 * Checks the coroutine mutex, reader-writer lock and counting semaphore under contention,
 * cancellation and teardown. Small coroutines take the primitive by reference and note what
 * happened in variables owned by the test body, which asserts on them once the tasks are done.
 * Where order matters it is forced: a driver coroutine holds the primitive, spawns a contender,
 * waits until that contender is counted as queued, and only then goes on. The cancellation drivers
 * run on a single worker, so no other task can run between two of their statements unless a
 * co_await stands there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/helpers.hpp"
#include "kit/async_mutex.hpp"
#include "kit/async_rwlock.hpp"
#include "kit/async_semaphore.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::AsyncMutex;
using cloudapi::kit::AsyncRwLock;
using cloudapi::kit::AsyncSemaphore;
using cloudapi::kit::Runtime;
using cloudapi::kit::Task;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::TaskOutcome;
using cloudapi::kit::spawn_task;

namespace {

using testing::wait_for_waiters;
using testing::yield_now;

Task<void> bump(AsyncMutex& mutex, int& counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        // The read and the write sit on either side of a suspension. Were two tasks inside
        // together, both could read 5 and both store 6, and the final total would come out short.
        int seen = counter;
        co_await yield_now();  // let others run while the lock is held
        counter = seen + 1;
    }
}

// Takes the handles by value so that they live in this coroutine's frame across every suspension.
// The outcomes are dropped, so callers judge success by the state the tasks leave behind.
Task<void> join_all(std::vector<TaskHandle<void>> handles) {
    for (auto& handle : handles) co_await handle.join();
}

TEST(AsyncMutexTest, ContendedCounterReachesTheExactTotal) {
    Runtime runtime("test", 4);
    AsyncMutex mutex;
    // A plain int on purpose of the test: with four workers the mutex is all that keeps the
    // increments apart.
    int counter = 0;
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < 64; ++i) handles.push_back(spawn_task(runtime, bump(mutex, counter, 100)));
    runtime.block_on(join_all(std::move(handles)));
    EXPECT_EQ(counter, 64 * 100);
    EXPECT_FALSE(mutex.is_locked());
}

Task<void> record_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    // Appended while the lock is held, so the vector's order is the order in which the lock was
    // granted.
    order.push_back(id);
    co_await yield_now();
}

Task<void> queue_in_order(AsyncMutex& mutex, std::vector<int>& order, int count) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto guard = co_await mutex.lock();
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < count; ++i) {
        handles.push_back(spawn_task(executor, record_turn(mutex, order, i)));
        // Nobody can leave the queue while the guard is held, so the count grows by one per spawn.
        // Task i is therefore queued before task i + 1 exists, which fixes the expected order even
        // on four threads.
        co_await wait_for_waiters(mutex, static_cast<std::size_t>(i + 1));
    }
    // Must come before the join: the queued tasks need this lock to finish, so joining with it
    // held would never end.
    guard.unlock();
    co_await join_all(std::move(handles));
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAsked) {
    Runtime runtime("test", 4);
    AsyncMutex mutex;
    std::vector<int> order;
    runtime.block_on(queue_in_order(mutex, order, 20));
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

// The yields after the lock is obtained give a pending abort somewhere to take effect. That is how
// the hand-over case can end with the flag set and the task cancelled all the same.
Task<void> lock_then_yield(AsyncMutex& mutex, std::atomic<bool>& got) {
    auto guard = co_await mutex.lock();
    got = true;
    co_await yield_now();
    co_await yield_now();
}

Task<void> lock_once(AsyncMutex& mutex, std::atomic<bool>& got) {
    auto guard = co_await mutex.lock();
    got = true;
}

struct CancelCase {
    const char* name;
    // Cancel the first waiter only after the holder has handed it the lock.
    bool after_hand_over;
};

class AsyncMutexCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Queues a and then b behind a held lock, cancels a before or after the release, and reports how
// both ended. The caller owns everything passed by reference and keeps it alive through block_on.
Task<void> cancel_first_waiter(AsyncMutex& mutex, bool after_hand_over, std::atomic<bool>& a_got,
                               std::atomic<bool>& b_got, TaskOutcome<void>& a_outcome,
                               TaskOutcome<void>& b_outcome) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto guard = co_await mutex.lock();
    auto a = spawn_task(executor, lock_then_yield(mutex, a_got));
    co_await wait_for_waiters(mutex, 1);
    auto b = spawn_task(executor, lock_once(mutex, b_got));
    co_await wait_for_waiters(mutex, 2);
    if (after_hand_over) {
        // No co_await separates the release from the abort, so on one worker a cannot resume in
        // between. The abort meets a task that has been given the lock but has not yet run with
        // it.
        guard.unlock();
        a.abort();
    } else {
        a.abort();
        // The count falling from 2 to 1 shows that a has left the queue, so the release that
        // follows can only go to b.
        co_await wait_for_waiters(mutex, 1);
        guard.unlock();
    }
    // Returns only if b got the lock. If a cancelled waiter kept the lock or blocked the queue,
    // the test would hang here.
    b_outcome = co_await b.join();
    a_outcome = co_await a.join();
}

TEST_P(AsyncMutexCancelTest, TheNextWaiterStillGetsTheLock) {
    Runtime runtime("test", 1);
    AsyncMutex mutex;
    std::atomic<bool> a_got{false}, b_got{false};
    TaskOutcome<void> a_outcome, b_outcome;
    runtime.block_on(cancel_first_waiter(mutex, GetParam().after_hand_over, a_got, b_got,
                                         a_outcome, b_outcome));
    EXPECT_TRUE(b_outcome.has_value());
    EXPECT_TRUE(b_got);
    // Asserted rather than expected, because the next line reads the error, which exists only when
    // there is no value.
    ASSERT_FALSE(a_outcome.has_value());
    EXPECT_TRUE(a_outcome.error().cancelled());
    EXPECT_EQ(a_got.load(), GetParam().after_hand_over);
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.waiters(), 0u);
}

// The name of each case becomes the suffix of the generated test name, so names must be unique and
// made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Cases, AsyncMutexCancelTest,
                         ::testing::Values(CancelCase{"WhileQueued", false},
                                           CancelCase{"AfterHandOver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mutex and the flag are declared outside the block, so they outlive the runtime and the
// coroutine frame that refers to them.
TEST(AsyncMutexTest, ALockHandedToATaskThatNeverResumesIsGivenBack) {
    AsyncMutex mutex;
    std::atomic<bool> got{false};
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    {
        Runtime doomed("doomed", 1);
        doomed.spawn(lock_once(mutex, got));
        while (mutex.waiters() != 1) std::this_thread::yield();
        // The worker is stopped while the task is still queued, so the hand-over below reaches a
        // waiter that cannot resume.
        doomed.shutdown();
        guard->unlock();  // handed to a waiter whose runtime no longer runs
        // Still locked: ownership has passed to the stranded waiter. It comes back when the block
        // ends and the runtime is destroyed together with that task.
        EXPECT_TRUE(mutex.is_locked());
    }
    EXPECT_FALSE(got);
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

Task<void> read_and_log(AsyncRwLock& lock, std::vector<std::string>& log) {
    auto guard = co_await lock.read();
    log.push_back("read");
}

Task<void> write_and_log(AsyncRwLock& lock, std::vector<std::string>& log) {
    auto guard = co_await lock.write();
    log.push_back("write");
    co_await yield_now();
}

Task<void> writer_goes_before_later_readers(AsyncRwLock& lock, std::vector<std::string>& log) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first_reader = co_await lock.read();
    auto writer = spawn_task(executor, write_and_log(lock, log));
    co_await wait_for_waiters(lock, 1);
    // A reader that comes after a waiting writer waits behind it.
    EXPECT_FALSE(lock.try_read());
    auto reader = spawn_task(executor, read_and_log(lock, log));
    // Two waiters now: the writer and the reader behind it. Releasing the first read guard earlier
    // would let the reader arrive after the writer was done and prove nothing.
    co_await wait_for_waiters(lock, 2);
    first_reader.unlock();
    co_await writer.join();
    co_await reader.join();
}

TEST(AsyncRwLockTest, ReadersShareWritersExclude) {
    AsyncRwLock lock;
    auto first = lock.try_read();
    auto second = lock.try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lock.try_write());
    // Both read guards have to go before a writer can enter; one remaining reader is enough to
    // keep it out.
    first->unlock();
    second->unlock();
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLockTest, AWaitingWriterIsNotStarvedByNewReaders) {
    Runtime runtime("test", 4);
    AsyncRwLock lock;
    std::vector<std::string> log;
    runtime.block_on(writer_goes_before_later_readers(lock, log));
    // A lock that favoured readers would let the late reader join the first one and log read
    // before write.
    EXPECT_EQ(log, (std::vector<std::string>{"write", "read"}));
    EXPECT_TRUE(lock.try_write());
}

Task<void> take_permits(AsyncSemaphore& semaphore, std::size_t n, std::atomic<bool>& got) {
    // The permits belong to this local and return to the semaphore when the coroutine ends.
    auto permit = co_await semaphore.acquire(n);
    got = true;
}

Task<void> head_of_line_then_cancel(AsyncSemaphore& semaphore, std::atomic<bool>& big_got,
                                    std::atomic<bool>& small_got, TaskOutcome<void>& big_outcome) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Of three permits two are held here and one stays free. The big request for 3 cannot be met,
    // while the small request for 1 could be if it were not second in line.
    auto held = co_await semaphore.acquire(2);
    auto big = spawn_task(executor, take_permits(semaphore, 3, big_got));
    co_await wait_for_waiters(semaphore, 1);
    // One permit is free, but the large request at the head comes first.
    EXPECT_FALSE(semaphore.try_acquire(1));
    auto small = spawn_task(executor, take_permits(semaphore, 1, small_got));
    co_await wait_for_waiters(semaphore, 2);
    EXPECT_FALSE(small_got);
    // The head leaves: the free permit goes to the next in line.
    big.abort();
    // The two held permits are still out, so the small task can only have been served from the
    // single free one.
    co_await small.join();
    big_outcome = co_await big.join();
}

TEST(AsyncSemaphoreTest, ACancelledHeadPassesThePermitsOn) {
    Runtime runtime("test", 1);
    AsyncSemaphore semaphore(3);
    std::atomic<bool> big_got{false}, small_got{false};
    TaskOutcome<void> big_outcome;
    runtime.block_on(head_of_line_then_cancel(semaphore, big_got, small_got, big_outcome));
    EXPECT_TRUE(small_got);
    EXPECT_FALSE(big_got);
    ASSERT_FALSE(big_outcome.has_value());
    EXPECT_TRUE(big_outcome.error().cancelled());
    // The 2 held and the 1 used by the small task are back; the cancelled request for 3 must not
    // have changed the count.
    EXPECT_EQ(semaphore.available(), 3u);
}

Task<void> use_permits(AsyncSemaphore& semaphore, std::size_t n, std::atomic<int>& in_use,
                       std::atomic<int>& most) {
    for (int round = 0; round < 20; ++round) {
        auto permit = co_await semaphore.acquire(n);
        int now = in_use += static_cast<int>(n);
        int seen = most.load();
        // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop
        // ends once this total is stored or another task has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await yield_now();
        // Counted down before the permit is released at the end of the round. The other way round,
        // the next holder could add its share first and the peak would show more than 3 without
        // any fault in the semaphore.
        in_use -= static_cast<int>(n);
    }
}

TEST(AsyncSemaphoreTest, NeverHandsOutMoreThanItHolds) {
    Runtime runtime("test", 4);
    AsyncSemaphore semaphore(3);
    std::atomic<int> in_use{0}, most{0};
    std::vector<TaskHandle<void>> handles;
    // Ten tasks each ask for 1, 2 and 3 permits at a time, so requests that take the whole
    // semaphore compete with small ones.
    for (int i = 0; i < 30; ++i)
        handles.push_back(spawn_task(runtime, use_permits(semaphore, 1 + i % 3, in_use, most)));
    runtime.block_on(join_all(std::move(handles)));
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(semaphore.available(), 3u);
    EXPECT_EQ(semaphore.waiters(), 0u);
}

}  // namespace
}  // namespace cloudapi
