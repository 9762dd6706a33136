// The UDP heartbeat against a fake account-service peer on 127.0.0.1, the
// clock moved by hand: numbering and bytes, resends, the interval, the
// service's messages with their acknowledgements and duplicates, spoofed
// senders, the sign-out and the reloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "accounts/heartbeat_target.hpp"
#include "vfs/fs/push_stream.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"
#include "accounts/heartbeat/heartbeat_message.hpp"
#include "support/fake_heartbeat_peer.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::accounts::HeartbeatTarget;
using cloudapi::accounts::heartbeat::ExitDevice;
using cloudapi::accounts::heartbeat::FileSystemChanged;
using cloudapi::accounts::heartbeat::HeartBeatMessage;
using cloudapi::accounts::heartbeat::HeartBeatResponse;
using cloudapi::accounts::heartbeat::UserDataUpdated;
using cloudapi::accounts::heartbeat::parse_heartbeat_message;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::clock;
using cloudapi::kit::fail;
using cloudapi::kit::main_runtime;
using cloudapi::vfs::fs::TextReply;
using cloudapi::vfs::fs::subscribe_push_messages;

namespace {

using namespace std::chrono_literals;
using accounts::heartbeat::HeartbeatClient;
using accounts::heartbeat::HeartbeatHooks;
using testing::FakeHeartbeatPeer;

// Client heartbeats are numbered upwards from here. `push` takes a datagram numbered below this
// value for the acknowledgement of a service message, so the numbers that tests give to service
// messages must stay below it.
constexpr std::uint64_t kFirstSent = 0x8000000000000000ULL;
constexpr const char* kDeviceId = "device-7";

// What the heartbeat asked of the rest of the service.
struct Calls {
    // Atomic because the hooks run on the runtime's executor while the test thread polls and sets
    // these fields.
    std::atomic<int> tokens{0};
    std::atomic<int> sign_outs{0};
    std::atomic<int> attempts{0};
    // While true, an attempt stays inside `reload_attempt`, asleep on the clock, which keeps a
    // reload in progress for as long as a test needs it.
    std::atomic<bool> hold_attempt{false};
    // How many of the coming attempts are to fail; each failure takes one off.
    std::atomic<int> failing_attempts{0};
};

// The count goes up before it is used, so the tokens read "tok-1", "tok-2" and so on, and a
// heartbeat's payload shows which request for a token it came from.
Task<Result<std::string>> next_token(std::shared_ptr<Calls> calls) {
    co_return "tok-" + std::to_string(++calls->tokens);
}

Task<void> count_sign_out(std::shared_ptr<Calls> calls) {
    ++calls->sign_outs;
    co_return;
}

// The attempt is counted on entry, before any hold, so a test can see that it has started while it
// is still kept waiting.
Task<VoidResult> reload_attempt(std::shared_ptr<Calls> calls) {
    ++calls->attempts;
    while (calls->hold_attempt) co_await clock().sleep(100ms);
    // Looked at only after the hold, so a test can still choose the outcome of an attempt it is
    // holding.
    if (calls->failing_attempts > 0) {
        --calls->failing_attempts;
        co_return fail(ErrorKind::GeneralFailure, "service unreachable");
    }
    co_return VoidResult{};
}

// Polls in real time, since the hand-moved clock says nothing about how far the runtime's threads
// have got. A true predicate returns at once, so the 30 s are spent only on a failure.
template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look, for a change that came during the final sleep.
    return predicate();
}

// Runs the client on the main runtime with the kit clock replaced by `manual`. Time-driven steps
// of the client therefore need `pump` or `next_beat`, while socket traffic goes on in real time.
class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        // Server and interval are set before `start`, so the first heartbeat already has somewhere
        // to go.
        target.set_heartbeat_server(peer.server_text());
        target.set_heartbeat_interval(30);
        HeartbeatHooks hooks;
        // The lambda copies the shared pointer instead of capturing the fixture, and the coroutine
        // takes it by value. Its frame thus keeps the counters alive even if it outlasts the test.
        hooks.access_token = [calls = calls]() { return next_token(calls); };
        hooks.device_id = kDeviceId;
        hooks.sign_out = [calls = calls]() { return count_sign_out(calls); };
        hooks.reload_attempt = [calls = calls]() { return reload_attempt(calls); };
        client = std::make_shared<HeartbeatClient>(target, std::move(hooks));
        ASSERT_TRUE(client->start(main_runtime().executor()));
    }

    void TearDown() override {
        client->stop();
        // Lets a held attempt leave its loop of 100 ms sleeps; otherwise it would go back to sleep
        // after each advance below.
        calls->hold_attempt = false;
        // Let the sender (and any reload) see the stop.
        for (int i = 0; i < 50 && manual.sleepers() > 0; ++i) {
            // A jump longer than the intervals and retry waits used here, so that tasks asleep now
            // wake in this round. At most 50 rounds of 2 ms are made, which bounds the wait if a
            // sleeper stays.
            manual.advance(3000s);
            std::this_thread::sleep_for(2ms);
        }
    }

    // Moves the clock on in ticks, each once `sleepers` tasks wait on it.
    void pump(std::chrono::milliseconds total, std::size_t sleepers = 1) {
        for (auto done = 0ms; done < total; done += 100ms) {
            // Advancing before a task has gone to sleep would lose the tick for it, since its wait
            // would then count from the later time. A failed ASSERT here leaves only `pump`, not
            // the test that called it.
            ASSERT_TRUE(eventually([&] { return manual.sleepers() >= sleepers; }));
            manual.advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
        // Hands back control only when the tasks are waiting again after the last tick.
        ASSERT_TRUE(eventually([&] { return manual.sleepers() >= sleepers; }));
    }

    // The next heartbeat, the clock moved on until one arrives.
    std::optional<FakeHeartbeatPeer::Datagram> next_beat(std::chrono::milliseconds within = 10s) {
        // Looks before it moves the clock, so a heartbeat that is already there costs no time.
        // With `within` at 1 s there are 11 looks, from 0 to 1000 ms in steps of 100 ms.
        for (auto done = 0ms; done <= within; done += 100ms) {
            if (auto got = peer.receive(2ms)) return got;
            pump(100ms);
        }
        return std::nullopt;
    }

    // An acknowledgement repeats the heartbeat's own number and goes to the address it came from.
    void acknowledge(const FakeHeartbeatPeer::Datagram& beat) {
        peer.send_to(beat.source, FakeHeartbeatPeer::datagram(beat.sequence, "ok"));
    }

    // Sends a service message and returns its acknowledgement, if one
    // comes within `within` (heartbeats arriving meanwhile are passed over).
    // A message that must go unanswered is given a shorter wait.
    std::optional<FakeHeartbeatPeer::Datagram> push(std::uint64_t sequence, std::string_view payload,
                                                    std::chrono::milliseconds within = 30s) {
        // Needs the address that `first_contact` stores, so that must have run before.
        peer.send_to(device, FakeHeartbeatPeer::datagram(sequence, payload));
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only the time left is given to each receive, so skipped heartbeats don't lengthen
            // the whole wait. The manual clock stands still meanwhile.
            auto got = peer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            // The number is not compared with `sequence` here; callers that care check it
            // themselves.
            if (got && got->sequence < kFirstSent) return got;
        }
        return std::nullopt;
    }

    // The first heartbeat, acknowledged: the device now takes the peer's datagrams.
    void first_contact() {
        // If no heartbeat comes, the ASSERT ends only this helper and `device` stays zeroed.
        const auto beat = next_beat();
        ASSERT_TRUE(beat);
        device = beat->source;
        acknowledge(*beat);
    }

    // Members are destroyed in reverse order: the fixture's hold on the client goes first, and
    // `scoped` goes before the clock it refers to.
    ManualClock manual;
    ScopedClock scoped{manual};
    FakeHeartbeatPeer peer;
    HeartbeatTarget target;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<HeartbeatClient> client;
    // The client's address as the peer sees it, set by `first_contact`.
    sockaddr_in device{};
};

TEST_F(Heartbeat, NumbersBytesResendsAndTheInterval) {
    const auto first = next_beat();
    ASSERT_TRUE(first);
    // On the wire the number takes eight bytes, lowest first, so 0x80 comes last, followed by the
    // bare token. The length 13 (8 + 5) is given because the string would otherwise end at its
    // first zero byte.
    EXPECT_EQ(FakeHeartbeatPeer::datagram(first->sequence, first->payload),
              std::string("\0\0\0\0\0\0\0\x80tok-1", 13));

    // Unacknowledged: nothing before 5 s, then the same number, fresh token.
    pump(4800ms);
    // 4.8 s stays just short of the resend; the further second that `next_beat` may use covers it.
    EXPECT_FALSE(peer.receive(20ms));
    const auto again = next_beat(1s);
    ASSERT_TRUE(again);
    // The resend keeps its number but asks the hook for a token again, hence "tok-2".
    EXPECT_EQ(again->sequence, kFirstSent);
    EXPECT_EQ(again->payload, "tok-2");

    // Acknowledged: the next number waits for the interval since the last send.
    acknowledge(*again);
    // 29 s of the 30 s from `SetUp` must pass in silence; the 2 s after that cover the end of the
    // interval.
    pump(29000ms);
    EXPECT_FALSE(peer.receive(20ms));
    const auto next = next_beat(2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sequence, kFirstSent + 1);
    EXPECT_EQ(next->payload, "tok-3");

    // With interval 0 a new one follows each acknowledgement at once.
    target.set_heartbeat_interval(0);
    acknowledge(*next);
    const auto quick = next_beat(300ms);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->sequence, kFirstSent + 2);
}

TEST_F(Heartbeat, MessagesAreAcknowledgedAndActedOn) {
    first_contact();
    struct Case {
        std::string payload;
        // What the target must hold after the message, not what the message says: an ignored one
        // leaves the values of the case before it.
        std::optional<std::string> server;
        std::uint64_t interval;
        // Attempts counted since the start of the test, not for this case alone.
        int reloads;
    };
    const std::string home = peer.server_text();
    // The order matters, as the state carries over. The first two cases set the interval to 45 and
    // then 50, the second by position in an array. A null or missing server, a missing interval or
    // a doubled key must then leave 50 in place, and the only message that starts a reload comes
    // last.
    const std::vector<Case> cases{
        {R"({"HeartBeatResponse":{"heart_beat_server":")" + home + R"(","heart_beat_interval":45}})", home, 45, 0},
        {R"({"HeartBeatResponse":[")" + home + R"(",50]})", home, 50, 0},
        {R"({"HeartBeatResponse":{"heart_beat_server":null,"heart_beat_interval":7}})", home, 50, 0},
        {R"({"HeartBeatResponse":{"heart_beat_interval":7}})", home, 50, 0},
        {R"({"HeartBeatResponse":{"heart_beat_server":"x:1"}})", home, 50, 0},
        {R"({"HeartBeatResponse":{"heart_beat_server":"x:1","heart_beat_server":"y:1","heart_beat_interval":1}})",
         home, 50, 0},
        {R"({"HeartBeatResponse":["x:1"]})", home, 50, 0},
        {R"({"CustomeMessage":"hello"})", home, 50, 0},
        {R"({"CustomMessage":"hello"})", home, 50, 0},
        {R"({"FileSystemChanged":"/a"})", home, 50, 0},
        {R"("ExitDevice")", home, 50, 0},
        {R"({"UserDataUpdated":{}})", home, 50, 0},
        {R"({"UserDataUpdated":null} trailing)", home, 50, 0},
        {"", home, 50, 0},
        {"not json \xff", home, 50, 0},
        {R"("UserDataUpdated")", home, 50, 1},
    };
    // Each case gets a new number, from 101 on, so none is dropped as a repeat.
    std::uint64_t sequence = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Payloads that can't be read, the empty one included, are acknowledged like the others.
        const auto ack = push(++sequence, c.payload);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->sequence, sequence);
        EXPECT_EQ(ack->payload, kDeviceId);
        // The acknowledgement may arrive before the message has been acted on, hence the wait.
        // Where nothing is to change this holds at once, and a late wrong change would show up in
        // a later case.
        EXPECT_TRUE(eventually([&] { return target.interval() == c.interval && calls->attempts == c.reloads; }));
        EXPECT_EQ(target.server(), c.server);
    }
    EXPECT_EQ(calls->sign_outs, 0);
}

TEST_F(Heartbeat, TheTargetMovesAndTheOutstandingBeatFollows) {
    first_contact();
    FakeHeartbeatPeer elsewhere;
    const std::string moved =
        R"({"HeartBeatResponse":{"heart_beat_server":")" + elsewhere.server_text() + R"(","heart_beat_interval":0}})";
    // The message is still acknowledged to the old peer, since `push` listens there.
    ASSERT_TRUE(push(1, moved));
    EXPECT_TRUE(eventually([&] { return target.server() == elsewhere.server_text(); }));
    std::optional<FakeHeartbeatPeer::Datagram> beat;
    // Each round moves the clock 100 ms and then gives the datagram up to 1 s of real time to
    // arrive.
    for (int i = 0; i < 20 && !beat; ++i) {
        pump(100ms);
        beat = elsewhere.receive(1s);
    }
    ASSERT_TRUE(beat);
    // The first heartbeat was acknowledged, so the one sent to the new address has the next
    // number.
    EXPECT_EQ(beat->sequence, kFirstSent + 1);
    // The old address is no longer heard.
    peer.send_to(device, FakeHeartbeatPeer::datagram(2, R"({"ExitDevice":"old"})"));
    EXPECT_FALSE(peer.receive(300ms));
    EXPECT_EQ(calls->sign_outs, 0);
}

TEST_F(Heartbeat, RepeatsAreDroppedUntilTheirWindowEnds) {
    first_contact();
    ASSERT_TRUE(push(5, R"({"CustomeMessage":"a"})"));
    // The clock has not moved since the first copy. A repeat gets no acknowledgement at all, which
    // is why the short wait is enough.
    EXPECT_FALSE(push(5, R"({"CustomeMessage":"a"})", 1s));
    // Heartbeats that go out during these 60 s pile up at the peer, and `push` skips them by their
    // number.
    pump(60000ms);
    EXPECT_FALSE(push(5, R"({"CustomeMessage":"a"})", 1s));
    pump(1000ms);
    // The purge runs only when a new message arrives.
    EXPECT_FALSE(push(5, R"({"CustomeMessage":"a"})", 1s));
    // Number 6 is new, so its arrival at 61 s clears out the expired number 5, which is then taken
    // as new again.
    ASSERT_TRUE(push(6, R"({"CustomeMessage":"b"})"));
    const auto again = push(5, R"({"CustomeMessage":"a"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sequence, 5u);
}

// The size limit includes the eight bytes of the number: 1017 spaces make 1025 bytes and are
// dropped, while 1016 make 1024 and are acknowledged, although blanks are no readable message.
TEST_F(Heartbeat, DatagramsFromAnyOtherAddressAreIgnored) {
    first_contact();
    // The same host, another port: no acknowledgement, no sign-out.
    const int spoof = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(spoof, 0);
    // Number 9 has not been used before, so the silence can't be put down to the rule about
    // repeats.
    const std::string forged = FakeHeartbeatPeer::datagram(9, R"({"ExitDevice":"forged"})");
    ::sendto(spoof, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
    char buffer[64];
    timeval wait{0, 300000};
    ::setsockopt(spoof, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // After 300 ms without a datagram the receive time-out makes `recv` return -1.
    EXPECT_LT(::recv(spoof, buffer, sizeof buffer, 0), 0);
    ::close(spoof);
    EXPECT_EQ(calls->sign_outs, 0);

    // Over 1024 bytes: dropped, even from the service.
    EXPECT_FALSE(push(10, std::string(1017, ' '), 1s));
    // Shorter than a sequence number: dropped.
    peer.send_to(device, "short");
    EXPECT_FALSE(peer.receive(200ms));
    // Exactly 1024 bytes still counts.
    EXPECT_TRUE(push(11, std::string(1016, ' ')));
}

TEST_F(Heartbeat, ExitDeviceTellsTheClientsAndSignsOut) {
    first_contact();
    // Subscribed before the message is pushed, so that its notice can't be missed.
    auto pushed = subscribe_push_messages(4);
    ASSERT_TRUE(push(3, R"({"ExitDevice":"kicked"})"));
    EXPECT_TRUE(eventually([&] { return calls->sign_outs == 1; }));
    auto notice = block_on(pushed.receive());
    ASSERT_TRUE(notice);
    ASSERT_TRUE(std::holds_alternative<TextReply>(*notice));
    EXPECT_EQ(std::get<TextReply>(*notice).code, 2u);
    EXPECT_EQ(std::get<TextReply>(*notice).text, "kicked");

    ASSERT_TRUE(push(4, R"({"ExitDevice":null})"));
    EXPECT_TRUE(eventually([&] { return calls->sign_outs == 2; }));
    notice = block_on(pushed.receive());
    ASSERT_TRUE(notice);
    // A null reason still produces a notice, with empty text.
    EXPECT_EQ(std::get<TextReply>(*notice).text, "");
}

TEST_F(Heartbeat, ReloadsRunOneAtATimeWithOneMoreAfterwards) {
    first_contact();
    // Keeps the first attempt running while two more messages arrive; together those two may lead
    // to only one further attempt.
    calls->hold_attempt = true;
    ASSERT_TRUE(push(20, R"("UserDataUpdated")"));
    EXPECT_TRUE(eventually([&] { return calls->attempts == 1; }));
    ASSERT_TRUE(push(21, R"({"UserDataUpdated":null})"));
    ASSERT_TRUE(push(22, R"("UserDataUpdated")"));
    // Two tasks sleep on the clock here, the heartbeat sender and the held attempt.
    pump(300ms, 2);
    EXPECT_EQ(calls->attempts, 1);
    calls->hold_attempt = false;
    // One sleeper is asked for, because the attempts now finish and waiting for a second would
    // time out.
    pump(200ms);
    EXPECT_TRUE(eventually([&] { return calls->attempts == 2; }));
    pump(500ms);
    EXPECT_EQ(calls->attempts, 2);

    // A failed attempt is repeated after 1 s, then 2 s.
    calls->failing_attempts = 2;
    ASSERT_TRUE(push(23, R"("UserDataUpdated")"));
    EXPECT_TRUE(eventually([&] { return calls->attempts == 3; }));
    // The retry's wait is the second sleeper. 900 ms stay short of its 1 s, and the 200 ms that
    // follow go past it.
    pump(900ms, 2);
    EXPECT_EQ(calls->attempts, 3);
    pump(200ms);
    EXPECT_TRUE(eventually([&] { return calls->attempts == 4; }));
    // The second wait is 2 s: 1.8 s must bring nothing, and 300 ms more reach attempt 5.
    pump(1800ms, 2);
    EXPECT_EQ(calls->attempts, 4);
    pump(300ms);
    EXPECT_TRUE(eventually([&] { return calls->attempts == 5; }));
}

TEST(HeartbeatMessages, ReadAsTheServiceWritesThem) {
    using namespace cloudapi::accounts::heartbeat;
    // The unknown field "x" is passed over instead of making the message unreadable.
    EXPECT_EQ(parse_heartbeat_message(R"({"HeartBeatResponse":{"heart_beat_server":"h:1","heart_beat_interval":3,"x":1}})"),
              HeartBeatMessage(HeartBeatResponse{"h:1", 3}));
    // The array form is read by position, server first. A null server is still a valid message
    // here; leaving the target alone is decided later, by the client.
    EXPECT_EQ(parse_heartbeat_message(R"({"HeartBeatResponse":[null,3]})"),
              HeartBeatMessage(HeartBeatResponse{std::nullopt, 3}));
    EXPECT_EQ(parse_heartbeat_message(R"( "UserDataUpdated" )"), HeartBeatMessage(UserDataUpdated{}));
    EXPECT_EQ(parse_heartbeat_message(R"({"ExitDevice":"r"})"), HeartBeatMessage(ExitDevice{"r"}));
    EXPECT_EQ(parse_heartbeat_message(R"({"FileSystemChanged":"f"})"), HeartBeatMessage(FileSystemChanged{"f"}));
    // In turn: kinds that need content given as a bare string, content of the wrong type, two
    // kinds in one object, no kind, an array at the top, and a negative interval.
    for (const char* invalid : {R"("HeartBeatResponse")", R"("CustomeMessage")", R"({"ExitDevice":5})",
                                R"({"UserDataUpdated":null,"ExitDevice":null})", R"({})", "[1]",
                                R"({"HeartBeatResponse":{"heart_beat_interval":-1}})"}) {
        EXPECT_FALSE(parse_heartbeat_message(invalid)) << invalid;
    }
}

}  // namespace
}  // namespace cloudapi
