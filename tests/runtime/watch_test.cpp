/*
 * Checks a channel that keeps one current value and wakes receivers on a change: sends that nobody
 * looked at merge into the newest, a late subscriber counts the current value as seen, and waits
 * end once the sender is destroyed. Two scenarios run as one coroutine on a single worker, where
 * yielding is what lets spawned waiters reach their wait. The third sends and follows on a runtime
 * with four workers. Results go into objects owned by the test, which outlive the coroutines and
 * are compared after these have finished.
 */
#include "kit/watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/helpers.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::Runtime;
using cloudapi::kit::Task;
using cloudapi::kit::TaskOutcome;
using cloudapi::kit::WatchReceiver;
using cloudapi::kit::WatchSender;
using cloudapi::kit::make_watch;
using cloudapi::kit::spawn_task;

namespace {

using testing::yield_now;

Task<void> let_watchers_settle() {
    // Five turns are a margin for the waiters to start and suspend on the single worker, not a
    // real synchronisation.
    for (int i = 0; i < 5; ++i) co_await yield_now();
}

// Works on the caller's receiver, so the seen mark persists between calls and the receiver must
// outlive the task. An empty result means that the sender is gone and nothing unseen is left.
Task<std::optional<std::string>> next_value(WatchReceiver<std::string>& receiver) {
    const bool changed = co_await receiver.changed();
    if (!changed) co_return std::nullopt;
    co_return receiver.current_and_mark_seen();
}

struct LateSubscriberResult {
    std::string late_current;
    // Both flags start as the opposite of what the test expects, so a coroutine that did not fill
    // them in would fail.
    bool late_has_changed = true;
    bool first_has_changed = false;
    std::string first_after_change;
    TaskOutcome<std::optional<std::string>> first_next;
    TaskOutcome<std::optional<std::string>> late_next;
};

Task<void> late_subscriber(LateSubscriberResult& r) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, first] = make_watch<std::string>("none");
    sender.send("one");
    sender.send("two");
    sender.send("three");
    auto late = sender.subscribe();
    r.late_current = late.current();
    r.late_has_changed = late.has_changed();
    r.first_has_changed = first.has_changed();
    // The first receiver has not seen the sends yet: its wait ends at once
    // with the newest value; the values in between are skipped.
    EXPECT_TRUE(co_await first.changed());
    // The wait above has already counted "three" as seen, so the copy made next has to wait for
    // "four".
    r.first_after_change = first.current();
    auto first_copy = first;
    auto first_waiter = spawn_task(executor, next_value(first_copy));
    auto late_waiter = spawn_task(executor, next_value(late));
    co_await let_watchers_settle();
    EXPECT_FALSE(first_waiter.is_finished());
    EXPECT_FALSE(late_waiter.is_finished());
    sender.send("four");
    r.first_next = co_await first_waiter.join();
    r.late_next = co_await late_waiter.join();
}

TEST(WatchTest, ALateSubscriberSeesOnlyTheNewestValue) {
    Runtime runtime("test", 1);
    LateSubscriberResult r;
    runtime.block_on(late_subscriber(r));
    EXPECT_EQ(r.late_current, "three");
    EXPECT_FALSE(r.late_has_changed);
    EXPECT_TRUE(r.first_has_changed);
    EXPECT_EQ(r.first_after_change, "three");
    ASSERT_TRUE(r.first_next.has_value());
    EXPECT_EQ(r.first_next->value_or("?"), "four");
    ASSERT_TRUE(r.late_next.has_value());
    EXPECT_EQ(r.late_next->value_or("?"), "four");
}

Task<void> sender_goes(std::vector<std::optional<std::string>>& seen) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto watch = make_watch<std::string>("start");
    // Held in an optional so that reset() can destroy the sender at a chosen point while receivers
    // live on.
    std::optional<WatchSender<std::string>> sender(std::move(watch.first));
    // Subscribed before "last" is sent but first read after the sender has gone.
    auto unseen = sender->subscribe();
    auto waiting = sender->subscribe();
    auto waiter = spawn_task(executor, next_value(waiting));
    co_await let_watchers_settle();
    sender->send("last");
    auto first = co_await waiter.join();
    // A failed task is recorded as an empty value too, so it cannot pass for "last".
    seen.push_back(first ? *first : std::nullopt);
    // Subscribed after "last", so it has nothing unseen and its wait can end only through the
    // reset.
    auto idle_receiver = sender->subscribe();
    auto idle = spawn_task(executor, next_value(idle_receiver));
    co_await let_watchers_settle();
    sender.reset();
    auto second = co_await idle.join();
    seen.push_back(second ? *second : std::nullopt);
    // A value sent before the sender went is still a change; after it, nothing.
    seen.push_back(co_await next_value(unseen));
    seen.push_back(co_await next_value(unseen));
}

TEST(WatchTest, WaitsEndWhenTheSenderIsGone) {
    Runtime runtime("test", 1);
    std::vector<std::optional<std::string>> seen;
    runtime.block_on(sender_goes(seen));
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"last", std::nullopt, "last", std::nullopt}));
}

// Owns the sender, which is destroyed with the coroutine's parameters; that is what ends the
// follower's loop.
Task<void> count_up(WatchSender<int> sender, int to) {
    for (int i = 1; i <= to; ++i) {
        sender.send(i);
        // Sends come in bursts of seven, so the follower may go from 7 straight to 14. The last
        // yield is at 1995, and 1996 to 2000 go out together.
        if (i % 7 == 0) co_await yield_now();
    }
}

Task<void> follow(WatchReceiver<int> receiver, bool& increasing, int& last) {
    int previous = receiver.current_and_mark_seen();
    for (;;) {
        const bool changed = co_await receiver.changed();
        if (!changed) break;
        int value = receiver.current_and_mark_seen();
        // Skipped values are fine; a repeated or smaller one is not.
        if (value <= previous) increasing = false;
        previous = value;
    }
    // The last value stays readable after the sender has gone.
    last = receiver.current();
}

TEST(WatchTest, ReceiversOnOtherThreadsSeeValuesOnlyMoveForward) {
    Runtime runtime("test", 4);
    auto [sender, receiver] = make_watch<int>(0);
    bool increasing = true;
    int last = -1;
    auto follower = spawn_task(runtime, follow(receiver, increasing, last));
    runtime.block_on(count_up(std::move(sender), 2000));
    // The follower writes two plain variables, so they may be read only after it has been joined.
    runtime.block_on(follower.join());
    EXPECT_TRUE(increasing);
    EXPECT_EQ(last, 2000);
}

}  // namespace
}  // namespace cloudapi
