#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/helpers.hpp"
#include "util/blocking_pool.hpp"

namespace cloudapi {
namespace {

using testing::wait_until;
using testing::yield_now;

Task<int> add(int a, int b) {
    co_await yield_now();
    co_return a + b;
}

Task<int> fail_with(std::string text) {
    co_await yield_now();
    throw std::runtime_error(text);
}

TEST(RuntimeTest, BlockOnFromPlainThreadGivesValueOrRethrows) {
    Runtime runtime("test", 2);
    EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
    EXPECT_THROW(
        {
            try {
                runtime.block_on(fail_with("boom"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
    // From another plain thread, too.
    int from_thread = 0;
    std::thread([&] { from_thread = runtime.block_on(add(20, 22)); }).join();
    EXPECT_EQ(from_thread, 42);
}

TEST(RuntimeTest, TasksKnowTheirRuntime) {
    Runtime runtime("test", 2);
    EXPECT_FALSE(on_runtime_thread());
    EXPECT_EQ(Runtime::current(), nullptr);
    auto probe = [&]() -> Task<bool> {
        co_return on_runtime_thread() && runtime.owns_current_thread() &&
            Runtime::current() == &runtime && &current_runtime() == &runtime;
    };
    EXPECT_TRUE(runtime.block_on(probe()));
}

TEST(RuntimeDeathTest, BlockOnOnAWorkerThreadAbortsLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime("test", 1);
            auto nested = [&]() -> Task<int> { co_return runtime.block_on(add(1, 1)); };
            runtime.block_on(nested());
        },
        "block_on called on a worker thread of runtime \"test\"");
}

TEST(RuntimeTest, AFailingTaskEndsAloneAndTheRuntimeGoesOn) {
    Runtime runtime("test", 2);
    std::atomic<int> finished{0};
    // More failing tasks than workers: a failure must not take a worker down.
    // Spawned coroutine lambdas capture nothing: the closure is gone by the
    // time they run; arguments are copied into the coroutine frame.
    for (int i = 0; i < 10; ++i) {
        runtime.spawn([]() -> Task<void> {
            co_await yield_now();
            throw std::runtime_error("task failure");
        }());
        runtime.spawn([](std::atomic<int>& count) -> Task<void> {
            co_await yield_now();
            ++count;
        }(finished));
    }
    runtime.block_on(wait_until([&] { return finished.load() == 10; }));
    EXPECT_EQ(runtime.block_on(add(1, 2)), 3);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
    Runtime runtime("test", 2);
    auto body = [&]() -> Task<bool> {
        bool fn_on_worker = true;
        int value = co_await runtime.spawn_blocking([&] {
            fn_on_worker = on_runtime_thread();
            return 7;
        });
        bool resumed_on_worker = runtime.owns_current_thread();
        co_await runtime.spawn_blocking([] {});
        co_return value == 7 && !fn_on_worker && resumed_on_worker;
    };
    EXPECT_TRUE(runtime.block_on(body()));

    auto failing = [&]() -> Task<int> {
        co_return co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("io"); });
    };
    EXPECT_THROW(runtime.block_on(failing()), std::runtime_error);
}

TEST(RuntimeTest, BlockingCallsAreNotLimitedToTheWorkerCount) {
    // Each call waits until all of them run at once: a pool no larger than
    // the worker count would never let them all in.
    Runtime runtime("test", 1);
    constexpr int kCalls = 16;
    std::atomic<int> inside{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kCalls; ++i)
        runtime.spawn([](Runtime& rt, std::atomic<int>& in, std::atomic<int>& out) -> Task<void> {
            co_await rt.spawn_blocking([&in] {
                ++in;
                while (in.load() < kCalls) std::this_thread::yield();
            });
            ++out;
        }(runtime, inside, done));
    runtime.block_on(wait_until([&] { return done.load() == kCalls; }));
    EXPECT_EQ(inside.load(), kCalls);
}

TEST(RuntimeTest, BlockOnAfterShutdownFailsInsteadOfHanging) {
    Runtime runtime("test", 2);
    runtime.shutdown();
    runtime.shutdown();
    EXPECT_TRUE(runtime.is_shut_down());
    EXPECT_THROW(runtime.block_on(add(1, 1)), BackgroundTaskFailed);
}

TEST(RuntimeTest, ProcessWideRuntimesAreDistinctSingletons) {
    EXPECT_EQ(&main_runtime(), &main_runtime());
    EXPECT_NE(&main_runtime(), &transfer_runtime());
    EXPECT_NE(&transfer_runtime(), &backup_runtime());
    EXPECT_EQ(main_runtime().name(), "main");
    EXPECT_GE(main_runtime().thread_count(), 1u);
    EXPECT_EQ(block_on(add(4, 5)), 9);
}

TEST(BlockingPoolTest, NeverExceedsItsLimitAndQueuesTheRest) {
    BlockingPool pool("pool-test", 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        pool.submit([&](bool run) {
            ASSERT_TRUE(run);
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            while (!release.load()) std::this_thread::yield();
            --running;
            ++done;
        });
    }
    while (running.load() < 3) std::this_thread::yield();
    EXPECT_EQ(pool.thread_count(), 3u);
    release = true;
    while (done.load() < 8) std::this_thread::yield();
    EXPECT_EQ(most.load(), 3);
}

TEST(BlockingPoolTest, JobsThatCannotRunAreToldSo) {
    BlockingPool pool("pool-test", 1);
    std::atomic<bool> release{false};
    std::atomic<bool> first_ran{false};
    pool.submit([&](bool run) {
        first_ran = run;
        while (!release.load()) std::this_thread::yield();
    });
    std::atomic<int> queued_result{-1};
    pool.submit([&](bool run) { queued_result = run ? 1 : 0; });
    while (!first_ran.load()) std::this_thread::yield();
    std::thread stopper([&] { pool.shutdown(); });
    // Once the pool refuses new jobs at once, the shutdown has begun; only
    // then may the running job end.
    std::atomic<bool> refused{false};
    while (!refused.load())
        pool.submit([&](bool run) {
            if (!run) refused = true;
        });
    release = true;
    stopper.join();
    EXPECT_EQ(queued_result.load(), 0);

    int late = -1;
    pool.submit([&](bool run) { late = run ? 1 : 0; });
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace cloudapi
