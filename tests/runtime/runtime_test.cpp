/*
 * Checks the worker runtime and its blocking pool: running coroutines from plain threads, dealing
 * tasks to workers, moving blocking calls off them, and shutting down. Each worker runs its own
 * tasks on its own thread, and several tests record thread ids to show that a task never changes
 * worker. Tasks report through atomics or locked containers owned by the test body, which waits
 * for a counter before asserting. Those objects must outlive the tasks, and one test destroys the
 * runtime first just to see the frames go.
 */
#include "kit/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/helpers.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/channel.hpp"

namespace cloudapi {

using cloudapi::kit::BackgroundTaskFailed;
using cloudapi::kit::BlockingPool;
using cloudapi::kit::ChannelReceiver;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::Runtime;
using cloudapi::kit::Task;
using cloudapi::kit::backup_runtime;
using cloudapi::kit::block_on;
using cloudapi::kit::current_runtime;
using cloudapi::kit::main_runtime;
using cloudapi::kit::make_channel;
using cloudapi::kit::on_runtime_thread;
using cloudapi::kit::transfer_runtime;

namespace {

using testing::wait_until;
using testing::yield_now;

Task<int> add(int a, int b) {
    // The yield makes the task suspend and resume through its executor, so callers test more than
    // a coroutine that finishes in one go.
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
    // The inner handler checks the message and throws again, so that the macro around it can check
    // the type.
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
    // The join in the same statement makes the result complete, and free to read without a lock,
    // on the next line.
    std::thread([&] { from_thread = runtime.block_on(add(20, 22)); }).join();
    EXPECT_EQ(from_thread, 42);
}

TEST(RuntimeTest, TasksKnowTheirRuntime) {
    Runtime runtime("test", 2);
    EXPECT_FALSE(on_runtime_thread());
    EXPECT_EQ(Runtime::current(), nullptr);
    // The closure is a named local that outlives block_on. A coroutine lambda reads its captures
    // from the closure, not from its own frame.
    auto probe = [&]() -> Task<bool> {
        co_return on_runtime_thread() && runtime.owns_current_thread() &&
            Runtime::current() == &runtime && &current_runtime() == &runtime;
    };
    EXPECT_TRUE(runtime.block_on(probe()));
}

TEST(RuntimeDeathTest, BlockOnOnAWorkerThreadAbortsLoudly) {
    // This style runs the test binary again for the child instead of continuing from a plain fork,
    // which matters once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime is built inside the statement so that its worker exists in the child process.
    // The nested call would block the only worker while waiting for a task that needs that worker.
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
    // Only the counting tasks are awaited; the failing ones have no handle and nobody collects
    // their exceptions.
    runtime.block_on(wait_until([&] { return finished.load() == 10; }));
    EXPECT_EQ(runtime.block_on(add(1, 2)), 3);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndResumesOnThem) {
    Runtime runtime("test", 2);
    auto body = [&]() -> Task<bool> {
        // Starts as true, so a function that never ran would fail the check as surely as one that
        // ran on a worker.
        bool fn_on_worker = true;
        auto note_thread = [&] {
            fn_on_worker = on_runtime_thread();
            return 7;
        };
        int value = co_await runtime.spawn_blocking(std::move(note_thread));
        bool resumed_on_worker = runtime.owns_current_thread();
        // Also covers a function that returns nothing.
        co_await runtime.spawn_blocking([] {});
        co_return value == 7 && !fn_on_worker && resumed_on_worker;
    };
    EXPECT_TRUE(runtime.block_on(body()));

    auto failing = [&]() -> Task<int> {
        // Thrown on a pool thread, the exception has to reach the awaiting coroutine and then
        // leave through block_on.
        auto fail = []() -> int { throw std::runtime_error("io"); };
        co_return co_await runtime.spawn_blocking(std::move(fail));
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
            // Each call counts itself in and spins until all 16 are inside. The count never goes
            // down, so none can miss the moment when it is complete.
            auto meet_the_others = [&in] {
                ++in;
                while (in.load() < kCalls) std::this_thread::yield();
            };
            co_await rt.spawn_blocking(std::move(meet_the_others));
            ++out;
        }(runtime, inside, done));
    // The waiting task shares the single worker with the 16 callers, so it can make progress only
    // if none of the calls occupies that worker.
    runtime.block_on(wait_until([&] { return done.load() == kCalls; }));
    EXPECT_EQ(inside.load(), kCalls);
}

TEST(RuntimeTest, BlockOnAfterShutdownFailsInsteadOfHanging) {
    Runtime runtime("test", 2);
    runtime.shutdown();
    // A second shutdown must be harmless.
    runtime.shutdown();
    EXPECT_TRUE(runtime.is_shut_down());
    EXPECT_THROW(runtime.block_on(add(1, 1)), BackgroundTaskFailed);
}

// Where a task ran at each step: a task must stay on the worker it was
// dealt to, whatever it waits for and whichever thread completes the wait.
struct Steps {
    std::mutex mutex;
    // One list per task. The outer vector gets its size before any task is spawned and keeps it,
    // so tasks may read that size without the lock.
    std::vector<std::vector<std::thread::id>> threads;

    void record(std::size_t task, std::thread::id id) {
        std::lock_guard lock(mutex);
        threads[task].push_back(id);
    }
};

// Records the current thread at five points: at the start, after yielding, after a timer, after a
// blocking call and after a channel receive. The parameters other than the receiver and the index
// are references to objects in the test body.
Task<void> wander(Runtime& runtime, Steps& steps, std::size_t index, ChannelReceiver<int> inbox,
                  std::atomic<std::size_t>& started, std::atomic<int>& done) {
    steps.record(index, std::this_thread::get_id());
    // Every task is dealt before any of them asks the runtime for more.
    ++started;
    auto all_started = [&started, total = steps.threads.size()] { return started.load() == total; };
    co_await wait_until(all_started);
    steps.record(index, std::this_thread::get_id());
    // A timer of another worker's context.
    boost::asio::steady_timer timer(runtime.executor(), std::chrono::steady_clock::now());
    // With as_tuple a timer error comes back as a value instead of an exception, so the task goes
    // on to its next step either way.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    steps.record(index, std::this_thread::get_id());
    co_await runtime.spawn_blocking([] {});
    steps.record(index, std::this_thread::get_id());
    // Sent by a task of another worker.
    auto item = co_await inbox.receive();
    // Skipped when the channel ends without a value, which leaves four entries and trips the
    // length check in the test.
    if (item) steps.record(index, std::this_thread::get_id());
    ++done;
}

// Owns the sender in its frame, so the sender goes away when the task ends.
Task<void> send_one(ChannelSender<int> outbox) { co_await outbox.send(1); }

TEST(RuntimeTest, TasksAreDealtToEveryWorkerAndStayOnTheirs) {
    constexpr std::size_t kWorkers = 4;
    Runtime runtime("test", kWorkers);
    Steps steps;
    steps.threads.resize(kWorkers);
    std::atomic<std::size_t> started{0};
    std::atomic<int> done{0};
    std::vector<ChannelSender<int>> outboxes;
    for (std::size_t i = 0; i < kWorkers; ++i) {
        auto [sender, receiver] = make_channel<int>(1);
        outboxes.push_back(std::move(sender));
        runtime.spawn(wander(runtime, steps, i, std::move(receiver), started, done));
    }
    // Started only after every wandering task has been dealt, so these tasks take no turn in
    // between.
    for (auto& outbox : outboxes) runtime.spawn(send_one(std::move(outbox)));
    runtime.block_on(wait_until([&] { return done.load() == static_cast<int>(kWorkers); }));

    std::set<std::thread::id> first_threads;
    for (const auto& path : steps.threads) {
        // One entry for each recorded step; fewer would mean that a step was missed.
        ASSERT_EQ(path.size(), 5u);
        for (const auto& id : path) EXPECT_EQ(id, path.front());
        first_threads.insert(path.front());
    }
    // Four tasks with four different first threads: each worker was dealt exactly one.
    EXPECT_EQ(first_threads.size(), kWorkers);
}

// The ids are plain fields. The spawned task writes its id before setting the atomic flag, and the
// caller waits for the flag, so the id is complete once the flag reads true.
struct SpawnedBeside {
    std::thread::id caller;
    std::thread::id task;
    bool ran_inside_the_call = false;
    std::atomic<bool> done{false};
};

Task<void> note_thread_of(SpawnedBeside& seen) {
    seen.task = std::this_thread::get_id();
    seen.done = true;
    co_return;
}

Task<void> spawn_beside_self(Runtime& runtime, SpawnedBeside& seen) {
    seen.caller = std::this_thread::get_id();
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime.spawn_on(executor, note_thread_of(seen));
    // Read with no co_await since the spawn, so on the same worker the flag can be set already
    // only if the task ran inside the spawn_on call.
    seen.ran_inside_the_call = seen.done.load();
    auto spawned_ran = [&seen] { return seen.done.load(); };
    // Keeps block_on from returning before the spawned task has written its results.
    co_await wait_until(spawned_ran);
}

TEST(RuntimeTest, SpawnOnAWorkersExecutorQueuesTheTaskOnThatWorker) {
    Runtime runtime("test", 4);
    SpawnedBeside seen;
    runtime.block_on(spawn_beside_self(runtime, seen));
    EXPECT_FALSE(seen.ran_inside_the_call);
    // With four workers to choose from, equal ids show that the given executor decided where the
    // task ran.
    EXPECT_EQ(seen.task, seen.caller);
}

TEST(RuntimeTest, AnExecutorRunsItsHandlersOnOneThreadOneAtATime) {
    // The listener's acceptor and every connection rely on this instead of
    // a strand. Posts come from plain threads at once.
    Runtime runtime("test", 4);
    // Fetched once and shared by all the posting threads; asking again for each post could give
    // another worker's executor.
    auto executor = runtime.executor();
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i)
                boost::asio::post(executor, [&] {
                    // exchange returns the previous value, so true means that another handler was
                    // still between its entry and its exit.
                    if (inside.exchange(true)) overlapped = true;
                    {
                        std::lock_guard lock(ids_mutex);
                        ids.insert(std::this_thread::get_id());
                    }
                    inside = false;
                    // Comes last in the handler. Once the count reaches 2000, no handler will
                    // touch the set or the flags again, and the test may read them without the
                    // lock.
                    ++done;
                });
        });
    for (auto& poster : posters) poster.join();
    while (done.load() < kThreads * kPosts) std::this_thread::yield();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(ids.size(), 1u);
}

TEST(RuntimeTest, SpawnFromPlainThreadsRunsEveryTaskOnAWorker) {
    Runtime runtime("test", 3);
    constexpr int kThreads = 4;
    constexpr int kTasks = 100;
    std::atomic<int> on_worker{0};
    std::atomic<int> elsewhere{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < kThreads; ++t)
        spawners.emplace_back([&] {
            for (int i = 0; i < kTasks; ++i)
                runtime.spawn([](Runtime& rt, std::atomic<int>& yes, std::atomic<int>& no) -> Task<void> {
                    // The conditional picks one of the two counters by reference, and the
                    // increment applies to that one.
                    ++(rt.owns_current_thread() ? yes : no);
                    co_return;
                }(runtime, on_worker, elsewhere));
        });
    for (auto& spawner : spawners) spawner.join();
    // Waits for the sum of both counters, so a task that ran off the workers makes the next check
    // fail instead of leaving the test waiting forever.
    runtime.block_on(wait_until([&] { return on_worker.load() + elsewhere.load() == kThreads * kTasks; }));
    EXPECT_EQ(on_worker.load(), kThreads * kTasks);
}

// Counts the frames of tasks that were destroyed without being resumed.
struct FrameGuard {
    // A reference to a counter that must outlive the frame, since the destructor writes to it
    // while the runtime is being torn down.
    std::atomic<int>& destroyed;
    ~FrameGuard() { ++destroyed; }
};

// Waits on a timer of its own worker or of another one, or keeps yielding
// (always queued), until the runtime goes.
Task<void> wait_forever(Runtime& runtime, int kind, std::atomic<int>& waiting, std::atomic<int>& destroyed,
                        std::atomic<bool>& resumed) {
    // A local of the coroutine, so its destructor runs when the suspended frame is destroyed, even
    // though the body never reaches its end.
    FrameGuard guard{destroyed};
    auto own = co_await boost::asio::this_coro::executor;
    // Objects of other workers' contexts in the frame: every context must
    // still be there when the frame goes.
    boost::asio::steady_timer own_timer(own, std::chrono::hours(24));
    boost::asio::steady_timer other_timer(runtime.executor(), std::chrono::hours(24));
    // Raised after the guard and both timers exist, so a full count means that every frame holds
    // all the objects whose destruction is tested.
    ++waiting;
    if (kind == 0)
        co_await own_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    else if (kind == 1)
        co_await other_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    else {
        auto never = [] { return false; };
        co_await wait_until(never);
    }
    // Reached only if a wait ended. Neither shutdown nor destruction may resume these tasks to let
    // them finish.
    resumed = true;
}

TEST(RuntimeTest, DestroyingARuntimeDropsTheWaitingTasksOfEveryWorker) {
    constexpr int kWorkers = 4;
    // 24 tasks, and i % 3 gives eight of each kind of wait.
    constexpr int kTasks = 6 * kWorkers;
    // The counters are declared outside the block because the frames still write to them while the
    // runtime is destroyed at its end.
    std::atomic<int> waiting{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> resumed{false};
    {
        Runtime runtime("test", kWorkers);
        for (int i = 0; i < kTasks; ++i) runtime.spawn(wait_forever(runtime, i % 3, waiting, destroyed, resumed));
        runtime.block_on(wait_until([&] { return waiting.load() == kTasks; }));
        runtime.shutdown();
        // Shutdown stops the workers but leaves the suspended frames in place; they go only with
        // the runtime itself.
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), kTasks);
    EXPECT_FALSE(resumed.load());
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
        // The argument tells a job whether it may run or is being turned away. Nothing shuts this
        // pool down before all eight jobs are done, so true is expected each time.
        pool.submit([&](bool run) {
            ASSERT_TRUE(run);
            int now = ++running;
            int seen = most.load();
            // Keeps the highest number seen running at once. A failed exchange refreshes seen, so
            // a higher peak from another thread is not overwritten.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            while (!release.load()) std::this_thread::yield();
            --running;
            ++done;
        });
    }
    while (running.load() < 3) std::this_thread::yield();
    EXPECT_EQ(pool.thread_count(), 3u);
    // Until now three jobs have been spinning and the other five had to queue. Holding them back
    // makes the overlap certain, not a matter of luck.
    release = true;
    while (done.load() < 8) std::this_thread::yield();
    // An exact match checks both ways: never more than three at once, and all three threads in
    // use.
    EXPECT_EQ(most.load(), 3);
}

TEST(BlockingPoolTest, JobsThatCannotRunAreToldSo) {
    BlockingPool pool("pool-test", 1);
    std::atomic<bool> release{false};
    std::atomic<bool> first_ran{false};
    // Occupies the only pool thread until released, so the next job stays in the queue.
    pool.submit([&](bool run) {
        first_ran = run;
        while (!release.load()) std::this_thread::yield();
    });
    // Stays at -1 if the callback is never called, which is different from being called with
    // false.
    std::atomic<int> queued_result{-1};
    pool.submit([&](bool run) { queued_result = run ? 1 : 0; });
    while (!first_ran.load()) std::this_thread::yield();
    // Runs on its own thread because shutdown may have to wait for the running job, and that job
    // ends only when this thread sets release.
    std::thread stopper([&] { pool.shutdown(); });
    // Once the pool refuses new jobs at once, the shutdown has begun; only
    // then may the running job end.
    std::atomic<bool> refused{false};
    // Probes accepted before the shutdown stay queued behind the running job. The flag can
    // therefore turn true only once the pool has begun turning jobs away.
    while (!refused.load())
        pool.submit([&](bool run) {
            if (!run) refused = true;
        });
    release = true;
    stopper.join();
    // The queued job was told false; it was neither run nor silently dropped.
    EXPECT_EQ(queued_result.load(), 0);

    int late = -1;
    // After shutdown the callback is called inside submit on this very thread, so a plain int is
    // enough and can be checked at once.
    pool.submit([&](bool run) { late = run ? 1 : 0; });
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace cloudapi
