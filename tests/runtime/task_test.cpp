/*
 * Runs small coroutines on a worker runtime to check what a task handle reports for a value, an
 * exception and an abort, when a spawned task may begin, and how a task group folds the results of
 * its members into one. The bodies yield, or wait on an event that the test sets late or not at
 * all, which fixes what can finish and when. Tests stand outside the runtime and enter it through
 * block_on. Bodies run on worker threads, so they report back through atomics, which are read
 * after a join or a polled condition.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kit/core_error.hpp"
#include "runtime/helpers.hpp"
#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "kit/task_group.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::AsyncEvent;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Runtime;
using cloudapi::kit::Task;
using cloudapi::kit::TaskFailure;
using cloudapi::kit::TaskGroup;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::VoidResult;
using cloudapi::kit::fail;
using cloudapi::kit::spawn;
using cloudapi::kit::spawn_task;

namespace {

using testing::wait_until;
using testing::yield_now;

// Takes the text by value so that it lives in the coroutine frame across the co_await; a reference
// could dangle by the time the task resumes.
Task<std::string> give(std::string text) {
    co_await yield_now();
    co_return text;
}

Task<std::string> throw_text(std::string text) {
    co_await yield_now();
    throw std::runtime_error(text);
}

// Waits for an event nobody sets; counts how often it was cut short.
Task<std::string> wait_forever(std::shared_ptr<AsyncEvent> never, std::atomic<int>& cut_short) {
    try {
        // Cancellation comes out of this wait as an exception. Rethrowing it below lets the task
        // still end as cancelled instead of with a value.
        co_await never->wait();
    } catch (...) {
        ++cut_short;
        throw;
    }
    co_return "unreachable";
}

TEST(TaskHandleTest, OutcomeTellsValueErrorAndCancellationApart) {
    Runtime runtime("test", 2);
    auto never = std::make_shared<AsyncEvent>();
    std::atomic<int> cut_short{0};

    auto ok = spawn_task(runtime, give("done"));
    auto failed = spawn_task(runtime, throw_text("boom"));
    auto aborted = spawn_task(runtime, wait_forever(never, cut_short));

    auto ok_outcome = runtime.block_on(ok.join());
    ASSERT_TRUE(ok_outcome.has_value());
    EXPECT_EQ(*ok_outcome, "done");
    EXPECT_TRUE(ok.is_finished());
    ok.abort();  // too late: changes nothing
    // Joining again gives the same stored value. Had the late abort replaced it, value_or would
    // yield "?" and the comparison would fail.
    EXPECT_EQ(runtime.block_on(ok.join()).value_or("?"), "done");

    auto failed_outcome = runtime.block_on(failed.join());
    ASSERT_FALSE(failed_outcome.has_value());
    EXPECT_EQ(failed_outcome.error().kind, TaskFailure::Kind::Error);
    // The what() text of the thrown std::runtime_error comes back as the failure's message.
    EXPECT_EQ(failed_outcome.error().message, "boom");

    // Nobody sets the event, so the task cannot have ended by itself before the abort.
    EXPECT_FALSE(aborted.is_finished());
    aborted.abort();
    // The counter check below relies on this join returning only after the task's catch block has
    // run.
    auto aborted_outcome = runtime.block_on(aborted.join());
    ASSERT_FALSE(aborted_outcome.has_value());
    EXPECT_TRUE(aborted_outcome.error().cancelled());
    EXPECT_EQ(cut_short.load(), 1);
    EXPECT_TRUE(aborted.is_finished());
}

Task<void> join_many(TaskHandle<std::string> handle, std::atomic<int>& saw_value) {
    auto outcome = co_await handle.join();
    // The outcome is tested before it is dereferenced, so a joiner that gets a failure simply does
    // not count.
    if (outcome && *outcome == "shared") ++saw_value;
}

Task<std::string> give_after(std::shared_ptr<AsyncEvent> start) {
    co_await start->wait();
    co_return "shared";
}

TEST(TaskHandleTest, CopiesShareOneTaskAndEveryJoinerGetsTheOutcome) {
    Runtime runtime("test", 4);
    auto start = std::make_shared<AsyncEvent>();
    auto handle = spawn_task(runtime, give_after(start));
    std::atomic<int> saw_value{0};
    std::vector<TaskHandle<void>> joiners;
    for (int i = 0; i < 10; ++i) joiners.push_back(spawn_task(runtime, join_many(handle, saw_value)));
    // Set only after the loop, so the shared task cannot finish before all ten joiners have been
    // spawned.
    start->set();
    // A joiner increments the counter before it ends, so once all ten are joined the count is
    // final: 10 times 1.
    for (auto& joiner : joiners) EXPECT_TRUE(runtime.block_on(joiner.join()).has_value());
    EXPECT_EQ(saw_value.load(), 10);
}

TEST(TaskHandleTest, DroppingTheHandleLeavesTheTaskRunning) {
    Runtime runtime("test", 2);
    auto start = std::make_shared<AsyncEvent>();
    std::atomic<bool> ran{false};
    // State comes in as parameters because a coroutine keeps its parameters in its frame, while
    // captures would stay in the closure object.
    auto body = [](std::shared_ptr<AsyncEvent> go, std::atomic<bool>& flag) -> Task<void> {
        co_await go->wait();
        flag = true;
    };
    { auto dropped = spawn_task(runtime, body(start, ran)); }
    // The only handle is already gone here and the event was still unset until now, so the flag
    // can turn true only if the task outlived its handle.
    start->set();
    // No handle is left to join, so the test polls the flag instead.
    runtime.block_on(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(ran);
}

// What a probe task saw when it started.
struct SpawnProbe {
    std::atomic<bool> spawning{false};
    // Copy of spawning taken as the probe's first step; true means the probe began before the
    // spawn call had returned.
    std::atomic<bool> started_inside{false};
    std::atomic<bool> ran{false};
};

Task<void> probe(std::shared_ptr<SpawnProbe> seen) {
    // Stored before ran is set, because the waiting side reads started_inside as soon as it sees
    // ran.
    seen->started_inside = seen->spawning.load();
    seen->ran = true;
    co_return;
}

Task<VoidResult> probe_member(std::shared_ptr<SpawnProbe> seen) {
    co_await probe(std::move(seen));
    co_return VoidResult();
}

using Spawner = std::function<void(std::shared_ptr<SpawnProbe>)>;

// Spawns a probe from a worker and tells whether it began before the spawn
// returned.
Task<bool> starts_inside_spawn(const Spawner& spawn) {
    // Shared ownership, since the probe may still be finishing just after ran turned true.
    auto seen = std::make_shared<SpawnProbe>();
    seen->spawning = true;
    spawn(seen);
    seen->spawning = false;
    auto ran = [seen] { return seen->ran.load(); };
    // With a single worker the probe gets its turn only when this wait gives the worker up.
    co_await wait_until(ran);
    co_return seen->started_inside.load();
}

TEST(SpawnTest, ATaskDealtToTheSpawnersOwnWorkerStartsAfterTheSpawnReturns) {
    // A spawner may hold a lock the new task takes at once (the backup
    // manager holds its table while it starts a walk). With one worker every
    // task is dealt to the spawner's own worker.
    Runtime runtime("test", 1);
    TaskGroup group(runtime);
    const std::vector<std::pair<std::string, Spawner>> ways = {
        {"Runtime::spawn", [&](auto seen) { runtime.spawn(probe(seen)); }},
        {"spawn_task on the runtime", [&](auto seen) { (void)spawn_task(runtime, probe(seen)); }},
        {"spawn_task on a worker's executor",
         [&](auto seen) { (void)spawn_task(runtime.executor(), probe(seen)); }},
        {"TaskGroup::spawn", [&](auto seen) { group.spawn(probe_member(seen)); }},
    };
    for (const auto& [name, spawn] : ways) {
        // The wanted order is spawning = true, spawn, spawning = false, then the probe, which
        // therefore copies false. A probe run inside the spawn call would copy true.
        EXPECT_FALSE(runtime.block_on(starts_inside_spawn(spawn))) << name;
    }
}

Task<VoidResult> succeed_after(int yields) {
    for (int i = 0; i < yields; ++i) co_await yield_now();
    co_return VoidResult();
}

Task<VoidResult> fail_after(int yields, std::string text) {
    for (int i = 0; i < yields; ++i) co_await yield_now();
    // The error is returned as a value, not thrown; throw_in_member covers the other way a member
    // can fail.
    co_return fail(ErrorKind::InvalidInput, text);
}

Task<VoidResult> block_forever(std::shared_ptr<AsyncEvent> never, std::atomic<int>& cut_short) {
    try {
        co_await never->wait();
    } catch (...) {
        ++cut_short;
        throw;
    }
    co_return VoidResult();
}

// Fails with its own error once it is cancelled: an error after the first
// one must not replace it.
Task<VoidResult> fail_when_cancelled(std::shared_ptr<AsyncEvent> never) {
    bool cancelled = false;
    try {
        co_await never->wait();
    } catch (...) {
        // The exception is swallowed here, so this member ends with an ordinary error result and
        // not as cancelled.
        cancelled = true;
    }
    if (cancelled) co_return fail(ErrorKind::Interrupted, "second");
    co_return VoidResult();
}

TEST(TaskGroupTest, TheFirstErrorCancelsTheOthersAndIsReturned) {
    Runtime runtime("test", 4);
    auto never = std::make_shared<AsyncEvent>();
    std::atomic<int> cut_short{0};
    TaskGroup group(runtime);
    group.spawn(block_forever(never, cut_short));
    group.spawn(fail_when_cancelled(never));
    group.spawn(block_forever(never, cut_short));
    // The one member that ends by itself. The other three wait on an event that is never set, so
    // the join can return only if this error cancels them.
    group.spawn(fail_after(3, "first"));
    auto result = runtime.block_on(group.join());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), "first");
    // One count from each block_forever member; fail_when_cancelled does not touch the counter.
    EXPECT_EQ(cut_short.load(), 2);
    EXPECT_EQ(group.running(), 0u);

    // A member added after the failure is cancelled at once.
    group.spawn(block_forever(never, cut_short));
    // The group keeps its first error over a second join, and the new member raises the count from
    // 2 to 3.
    EXPECT_EQ(runtime.block_on(group.join()).error().message(), "first");
    EXPECT_EQ(cut_short.load(), 3);
}

Task<VoidResult> throw_in_member() {
    co_await yield_now();
    throw std::runtime_error("unexpected");
}

TEST(TaskGroupTest, OutcomesOfWholeGroups) {
    struct Case {
        const char* name;
        int failures;       // members that fail with an error
        bool throws;        // one member throws
        bool expect_ok;
        // Compared only when the join returns an error, so it is a filler for "all succeed".
        ErrorKind expected_kind;
    };
    const std::vector<Case> cases = {
        {"all succeed", 0, false, true, ErrorKind::Other},
        {"one fails", 1, false, false, ErrorKind::InvalidInput},
        {"one throws", 0, true, false, ErrorKind::Other},
    };
    Runtime runtime("test", 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh group for each case, because a failed group goes on reporting its first error.
        TaskGroup group(runtime);
        // These succeed after 0 to 4 yields, so the member failing after 2 has both shorter and
        // longer neighbours.
        for (int i = 0; i < 5; ++i) group.spawn(succeed_after(i));
        for (int i = 0; i < c.failures; ++i) group.spawn(fail_after(2, "bad"));
        if (c.throws) group.spawn(throw_in_member());
        auto result = runtime.block_on(group.join());
        EXPECT_EQ(result.has_value(), c.expect_ok);
        if (!result) {
            EXPECT_EQ(result.error().kind(), c.expected_kind);
            if (c.throws) {
                EXPECT_NE(result.error().message().find("unexpected"), std::string::npos);
            }
        }
    }
}

// Wraps the join in a task of its own, so that the test has a handle through which to abort it.
Task<VoidResult> join_group(TaskGroup& group) { co_return co_await group.join(); }

TEST(TaskGroupTest, CancellingTheJoinCancelsTheMembers) {
    Runtime runtime("test", 2);
    auto never = std::make_shared<AsyncEvent>();
    std::atomic<int> cut_short{0};
    TaskGroup group(runtime);
    group.spawn(block_forever(never, cut_short));
    group.spawn(block_forever(never, cut_short));
    auto joiner = spawn_task(runtime, join_group(group));
    runtime.block_on(wait_until([&] { return !joiner.is_finished(); }));
    joiner.abort();
    auto outcome = runtime.block_on(joiner.join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().cancelled());
    // The aborted join may return while members are still unwinding, so the counter is read only
    // once none is running.
    runtime.block_on(wait_until([&] { return group.running() == 0; }));
    EXPECT_EQ(cut_short.load(), 2);
}

}  // namespace
}  // namespace cloudapi
