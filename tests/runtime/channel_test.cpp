/*
 * Checks bounded and unbounded channels: waiting while full, ending when one side goes, cancelled
 * waits, and many producers at once. Receiving yields an empty optional once the last sender is
 * gone and the buffer is drained, so the tests control sender lifetimes closely, by resetting an
 * optional or by moving the sender into a short scope. Most cases use one worker and call settle()
 * so that a spawned task has reached its wait before the test looks at it or disturbs it.
 */
#include "kit/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/helpers.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::ChannelReceiver;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::Runtime;
using cloudapi::kit::Task;
using cloudapi::kit::TaskOutcome;
using cloudapi::kit::TrySend;
using cloudapi::kit::make_channel;
using cloudapi::kit::make_unbounded_channel;
using cloudapi::kit::spawn_task;

namespace {

using testing::yield_now;

// On a one-thread runtime a few yields let every other ready task run up to
// its next wait.
Task<void> settle() {
    for (int i = 0; i < 5; ++i) co_await yield_now();
}

// Sender and values are taken by value and live in the coroutine frame, so the spawning statement
// may end before the task runs. The frame's sender also keeps the channel open until the task is
// gone.
Task<void> send_all(ChannelSender<int> sender, std::vector<int> values) {
    for (int value : values) EXPECT_TRUE(co_await sender.send(value));
}

Task<void> backpressure(std::vector<int>& received, bool& blocked_while_full) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = make_channel<int>(2);
    auto& sender = channel.first;
    auto& receiver = channel.second;
    EXPECT_TRUE(co_await sender.send(1));
    EXPECT_TRUE(co_await sender.send(2));
    int extra = 3;
    // Capacity 2 is used up by 1 and 2, so this attempt is refused at once instead of waiting.
    EXPECT_EQ(sender.try_send(extra), TrySend::Full);
    auto producer = spawn_task(executor, send_all(sender, {3, 4}));
    co_await settle();
    // With the buffer still full, the producer must be suspended in its send of 3; having finished
    // would mean the bound was ignored.
    blocked_while_full = !producer.is_finished();
    // Stops on the count, not on the end of the channel: this frame still holds a sender, so a
    // fifth receive would wait forever.
    while (received.size() < 4) {
        auto value = co_await receiver.receive();
        if (!value) break;
        received.push_back(*value);
    }
    co_await producer.join();
}

TEST(ChannelTest, BoundedSendWaitsWhileFullAndKeepsOrder) {
    Runtime runtime("test", 1);
    std::vector<int> received;
    bool blocked_while_full = false;
    runtime.block_on(backpressure(received, blocked_while_full));
    EXPECT_TRUE(blocked_while_full);
    // A single 3 shows that the refused try_send left nothing in the buffer.
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
}

// Collects values until the channel ends. The receiver is only borrowed, so the caller must keep
// it alive until this task is done.
Task<std::vector<std::string>> drain(ChannelReceiver<std::string>& receiver) {
    std::vector<std::string> values;
    while (auto value = co_await receiver.receive()) values.push_back(*value);
    co_return values;
}

Task<void> receive_ends_after_last_sender(std::vector<std::string>& buffered,
                                          std::vector<std::string>& waited) {
    auto executor = co_await boost::asio::this_coro::executor;
    {
        auto channel = make_channel<std::string>(8);
        // The optional lets the test destroy the sender at a chosen point while the receiver in
        // the same pair stays alive.
        std::optional<ChannelSender<std::string>> first(std::move(channel.first));
        std::optional<ChannelSender<std::string>> second(*first);
        EXPECT_TRUE(co_await first->send("a"));
        // One of two senders goes; the copy must keep the channel open, so sending b still
        // succeeds.
        first.reset();
        EXPECT_TRUE(co_await second->send("b"));
        second.reset();
        // Values sent before the last sender went are still delivered.
        buffered = co_await drain(channel.second);
    }
    {
        auto channel = make_channel<std::string>(8);
        std::optional<ChannelSender<std::string>> sender(std::move(channel.first));
        auto reader = spawn_task(executor, drain(channel.second));
        // Lets the reader reach its wait on the empty channel. This half tests waking a suspended
        // receiver, where the first half tests draining a filled buffer.
        co_await settle();
        EXPECT_FALSE(reader.is_finished());
        EXPECT_TRUE(co_await sender->send("c"));
        sender.reset();  // wakes the waiting receiver with the end
        auto outcome = co_await reader.join();
        if (outcome) waited = *outcome;
    }
}

TEST(ChannelTest, ReceiveEndsOnceEverySenderIsGone) {
    Runtime runtime("test", 1);
    std::vector<std::string> buffered, waited;
    runtime.block_on(receive_ends_after_last_sender(buffered, waited));
    EXPECT_EQ(buffered, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(waited, (std::vector<std::string>{"c"}));
}

// Passes on the result of the send, so a caller can tell a closed channel, reported as false, from
// a cancelled task, whose outcome holds no value.
Task<bool> send_one(ChannelSender<int> sender, int value) { co_return co_await sender.send(value); }

Task<void> sends_fail_without_receiver(TaskOutcome<bool>& pending, bool& later, TrySend& tried,
                                       bool& closed) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = make_channel<int>(1);
    auto& sender = channel.first;
    std::optional<ChannelReceiver<int>> receiver(std::move(channel.second));
    // Fills the only slot, so the send of 2 below has to wait.
    EXPECT_TRUE(co_await sender.send(1));
    auto blocked = spawn_task(executor, send_one(sender, 2));
    co_await settle();
    EXPECT_FALSE(blocked.is_finished());
    // The receiver goes with a value still unread. The waiting sender must be woken with a
    // failure, or the join below would never return.
    receiver.reset();
    pending = co_await blocked.join();
    later = co_await sender.send(3);
    int value = 4;
    tried = sender.try_send(value);
    closed = sender.is_closed();
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    Runtime runtime("test", 1);
    TaskOutcome<bool> pending;
    // The starting values are the opposite of what is expected, so a result that was never written
    // makes the test fail.
    bool later = true;
    TrySend tried = TrySend::Sent;
    bool closed = false;
    runtime.block_on(sends_fail_without_receiver(pending, later, tried, closed));
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(*pending);
    EXPECT_FALSE(later);
    EXPECT_EQ(tried, TrySend::Closed);
    EXPECT_TRUE(closed);
}

// The caller sees two layers: an outcome without a value means the task was cancelled, while an
// empty optional inside it means the channel had ended.
Task<std::optional<int>> receive_one(ChannelReceiver<int>& receiver) {
    co_return co_await receiver.receive();
}

Task<void> cancelled_waits(TaskOutcome<std::optional<int>>& cancelled_receive,
                           TaskOutcome<bool>& cancelled_send, std::vector<int>& received) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = make_channel<int>(1);
    std::optional<ChannelSender<int>> sender(std::move(channel.first));
    auto& receiver = channel.second;

    // A receive cancelled while waiting takes nothing with it.
    auto reader = spawn_task(executor, receive_one(receiver));
    co_await settle();
    reader.abort();
    cancelled_receive = co_await reader.join();
    // If the cancelled receive were still registered, it could swallow this 7 and the final list
    // would be empty.
    EXPECT_TRUE(co_await sender->send(7));

    // A send cancelled while waiting leaves nothing behind.
    auto writer = spawn_task(executor, send_one(*sender, 9));
    // The 7 still fills the single slot, so the writer is now waiting with its 9.
    co_await settle();
    writer.abort();
    cancelled_send = co_await writer.join();
    // The loop below ends only when no sender is left, so this one must go, and the copy in the
    // cancelled writer's frame must be gone as well.
    sender.reset();
    while (auto value = co_await receiver.receive()) received.push_back(*value);
}

TEST(ChannelTest, CancelledWaitsLoseAndLeaveNoValue) {
    Runtime runtime("test", 1);
    TaskOutcome<std::optional<int>> cancelled_receive;
    TaskOutcome<bool> cancelled_send;
    std::vector<int> received;
    runtime.block_on(cancelled_waits(cancelled_receive, cancelled_send, received));
    ASSERT_FALSE(cancelled_receive.has_value());
    EXPECT_TRUE(cancelled_receive.error().cancelled());
    ASSERT_FALSE(cancelled_send.has_value());
    EXPECT_TRUE(cancelled_send.error().cancelled());
    EXPECT_EQ(received, (std::vector<int>{7}));
}

Task<void> produce(ChannelSender<std::pair<int, int>> sender, int producer, int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await sender.send({producer, i}));
}

Task<void> consume_all(ChannelReceiver<std::pair<int, int>> receiver, std::map<int, int>& next,
                       int& total, bool& in_order) {
    while (auto item = co_await receiver.receive()) {
        const int producer = item->first;
        const int sequence = item->second;
        // A missing map entry starts at 0, the first number each producer sends. After {2, 0} the
        // entry for 2 holds 1, so {2, 1} passes and {2, 2} would clear the flag. Only order within
        // one producer is checked; producers may interleave freely.
        if (next[producer] != sequence) in_order = false;
        next[producer] = sequence + 1;
        ++total;
    }
}

TEST(ChannelTest, ManyProducersOnSeveralThreadsLoseNothing) {
    Runtime runtime("test", 4);
    constexpr int kProducers = 8;
    constexpr int kEach = 500;
    std::map<int, int> next;
    int total = 0;
    bool in_order = true;
    {
        // Room for 4 against 4000 items, so producers on several threads keep filling the buffer
        // and waiting.
        auto channel = make_channel<std::pair<int, int>>(4);
        for (int p = 0; p < kProducers; ++p) runtime.spawn(produce(channel.first, p, kEach));
        // The receiver is moved out and the original sender is then destroyed in its own scope.
        // The consumer's loop would not end while that sender lived, even after all producers had
        // finished.
        auto consumer = std::move(channel.second);
        { auto drop = std::move(channel.first); }
        runtime.block_on(consume_all(std::move(consumer), next, total, in_order));
    }
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_TRUE(in_order);
    // Each counter must stand at 500, so no producer's last items are missing.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

Task<long> sum_all(ChannelReceiver<int> receiver) {
    long sum = 0;
    while (auto value = co_await receiver.receive()) sum += *value;
    co_return sum;
}

// The unbounded sender's send is an ordinary call returning bool, which is why threads without a
// runtime can use it.
TEST(ChannelTest, UnboundedSendNeverWaitsEvenFromPlainThreads) {
    Runtime runtime("test", 2);
    auto channel = make_unbounded_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([sender = channel.first] {
            for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(sender.send(i));
        });
    // All 4000 sends are over before anything receives, so a send that waited for room would hang
    // this join.
    for (auto& thread : threads) thread.join();
    { auto drop = std::move(channel.first); }
    // The numbers 1 to 1000 add up to 500500, once per thread: 2002000 in all.
    EXPECT_EQ(runtime.block_on(sum_all(std::move(channel.second))), 4L * 500500);
}

}  // namespace
}  // namespace cloudapi
