// Push subscribers that stop reading: broadcasts never wait for them, the
// memory they hold stays bounded, and they are ended with a last reply that
// tells the client that it lost notices, while others get everything.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vfs/fs/push_stream.hpp"
#include "kit/channel.hpp"
#include "kit/clock.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ChannelReceiver;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::vfs::fs::LostEventsReply;
using cloudapi::vfs::fs::PushReply;
using cloudapi::vfs::fs::PushSubscriber;
using cloudapi::vfs::fs::TextNotice;
using cloudapi::vfs::fs::TextReply;
using cloudapi::vfs::fs::broadcast_push_message;
using cloudapi::vfs::fs::kPushQueueLimit;
using cloudapi::vfs::fs::kPushStallTimeout;
using cloudapi::vfs::fs::push_subscribers;
using cloudapi::vfs::fs::subscribe_push_messages;

namespace {

class PushLimits : public VfsTest {
protected:
    // Receives `count` replies of a subscriber that keeps reading.
    static std::vector<std::string> read_texts(ChannelReceiver<PushReply>& replies, std::size_t count) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < count; ++i) {
            auto reply = run(replies.receive());
            if (!reply) break;
            texts.push_back(std::get<TextReply>(*reply).text);
        }
        return texts;
    }

    // Reads a stalled subscriber's replies to their end: the texts, and
    // whether the last one said that notices were lost.
    static std::pair<std::vector<std::string>, bool> drain(ChannelReceiver<PushReply>& replies) {
        std::vector<std::string> texts;
        while (auto reply = run(replies.receive())) {
            if (std::holds_alternative<LostEventsReply>(*reply)) return {texts, true};
            texts.push_back(std::get<TextReply>(*reply).text);
        }
        return {texts, false};
    }

    static std::set<std::string> keys() {
        std::set<std::string> all;
        push_subscribers().for_each([&](const std::string& key, const PushSubscriber&) { all.insert(key); });
        return all;
    }

    // A new subscriber and its key.
    static std::pair<ChannelReceiver<PushReply>, std::string> subscribe(std::size_t capacity) {
        const auto before = keys();
        auto replies = subscribe_push_messages(capacity);
        for (const auto& key : keys()) {
            if (!before.contains(key)) return {std::move(replies), key};
        }
        return {std::move(replies), std::string()};
    }

    // Waits at most 5 s for the subscriber to leave the table.
    static bool gone(const std::string& key) {
        for (int i = 0; i < 500 && push_subscribers().contains(key); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !push_subscribers().contains(key);
    }

    static std::vector<std::string> numbered(std::size_t from, std::size_t to) {
        std::vector<std::string> texts;
        for (std::size_t i = from; i < to; ++i) texts.push_back(std::to_string(i));
        return texts;
    }
};

TEST_F(PushLimits, ASubscriberThatFallsTooFarBehindIsEndedWhileTheOthersGetEverything) {
    auto [stalled, stalled_key] = subscribe(1);
    auto reading = subscribe_push_messages(64);
    std::vector<std::string> received;
    const std::size_t total = 5 * kPushQueueLimit;
    for (std::size_t sent = 0; sent < total; sent += 50) {
        for (std::size_t i = sent; i < sent + 50; ++i) {
            broadcast_push_message(TextNotice{1, std::to_string(i)});
        }
        for (auto& text : read_texts(reading, 50)) received.push_back(std::move(text));
    }
    EXPECT_EQ(received, numbered(0, total));
    ASSERT_TRUE(gone(stalled_key)) << "the stalled subscriber is still listed";

    // What the stalled subscriber got is a gapless start of the notices,
    // then the notice of the loss.
    auto [texts, lost] = drain(stalled);
    EXPECT_TRUE(lost);
    EXPECT_FALSE(texts.empty());
    EXPECT_LE(texts.size(), 2 * kPushQueueLimit + 2);
    EXPECT_EQ(texts, numbered(0, texts.size()));

    broadcast_push_message(TextNotice{1, "after"});
    EXPECT_EQ(read_texts(reading, 1), std::vector<std::string>{"after"});
}

TEST_F(PushLimits, ASubscriberWhoseQueueStaysFullPastTheTimeOutIsEnded) {
    ManualClock manual;
    ScopedClock scoped(manual);
    auto [stalled, key] = subscribe(1);
    const std::size_t sent = kPushQueueLimit + 10;
    for (std::size_t i = 0; i < sent; ++i) broadcast_push_message(TextNotice{1, std::to_string(i)});
    // Within the time-out the subscriber stays.
    for (int i = 0; i < 500 && manual.sleepers() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    manual.advance(kPushStallTimeout / 2);
    EXPECT_TRUE(push_subscribers().contains(key));
    for (int round = 0; round < 100 && push_subscribers().contains(key); ++round) {
        for (int i = 0; i < 500 && manual.sleepers() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        manual.advance(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(push_subscribers().contains(key));
    auto [texts, lost] = drain(stalled);
    EXPECT_TRUE(lost);
    EXPECT_EQ(texts, numbered(0, texts.size()));
}

// Notices that found the queue full wait behind it and follow in order
// once the client reads again.
TEST_F(PushLimits, AQueueThatDrainsInTimeLosesNothing) {
    auto slow = subscribe_push_messages(1);
    const std::size_t sent = kPushQueueLimit + 20;
    for (std::size_t i = 0; i < sent; ++i) broadcast_push_message(TextNotice{1, std::to_string(i)});
    EXPECT_EQ(read_texts(slow, sent), numbered(0, sent));
}

}  // namespace
}  // namespace cloudapi::testing
