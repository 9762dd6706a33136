// The cloud-event control of one account on a manual clock: user loads at
// most once per 60 s, scheduled loads 60 s after the last one, one
// listener per account that warns every 10.2 s until stopped or until the
// account goes, and change notices at least 60 s apart while the user
// listens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storages/api115/events/change_notice.hpp"
#include "storages/api115/events/cloud_events.hpp"
#include "storages/api115/events/state_file.hpp"
#include "storages/api115/removal_error.hpp"
#include "api115_events/event_server.hpp"
#include "kit/clock.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Clock;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::block_on;
using cloudapi::kit::filetime_from_system_clock;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;

namespace {

using namespace std::chrono_literals;
using vfs::provider::CloudEventsResult;
using storages::api115::events::CloudEvents;
using storages::api115::events::load_local_data;
using storages::api115::events::read_behavior_notify_result;
using storages::api115::removal_error;
using storages::api115::events::save_last_check_event_time;
using storages::api115::events::save_state_file;
using nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class CloudEventsControl : public EventServer {
protected:
    void SetUp() override {
        EventServer::SetUp();
        std::filesystem::remove(storages::api115::events::state_file_path(kUid));
        scoped.emplace(manual);
        events = CloudEvents::create(context(), removal_error());
        server.on("GET", "/api/1.0/web/1.0/life/life_list", FakeResponse::text(200, life_reply(json::array())));
        server.on("POST", "/api/q_api_home.php",
                  FakeResponse::json(200, {{"state", true}, {"err_code", 0}, {"message", ""}}));
        log_start = logged_text().size();
    }
    void TearDown() override {
        events.reset();
        scoped.reset();
        EventServer::TearDown();
    }

    // Sleepers are counted before each advance, so that a wait that has not
    // begun yet is not skipped over.
    void advance(Clock::Duration by, std::size_t sleepers = 1) {
        ASSERT_TRUE(eventually([&] { return manual.sleepers() >= sleepers; })) << manual.sleepers();
        manual.advance(by);
    }
    std::string new_log() { return logged_text().substr(log_start); }
    std::size_t warnings() { return count_of(new_log(), "115 7001 get_websocket_host error "); }
    // Whether a load finished since the last stamp: it stamps the time of
    // its end, which a test must not overwrite before it is done.
    bool stamped() {
        const FileTime now = events->context().last_load_cloud_events_time->get();
        if (now == last_stamp) return false;
        last_stamp = now;
        return true;
    }
    void stamp_last_load(Clock::Duration ago) {
        last_stamp = filetime_from_system_clock(
            manual.system_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago));
        events->context().last_load_cloud_events_time->set(last_stamp);
    }

    ManualClock manual;
    std::optional<ScopedClock> scoped;
    std::shared_ptr<CloudEvents> events;
    std::size_t log_start = 0;
    FileTime last_stamp = kUnixEpochFileTime;
};

TEST(CloudEventDelays, ScheduledLoadsAndNotices) {
    constexpr FileTime s = kFileTimeTicksPerSecond;
    struct Case {
        FileTime elapsed;
        Clock::Duration load;
        Clock::Duration notice;
    };
    const std::vector<Case> cases = {
        {0, 60s, 60s},
        {10 * s, 50s, 50s},
        {20 * s, 40s, 40s},
        {30 * s, 30s, 30s},
        {s * 274 / 10, 32600ms, 32600ms},
        {s * 595 / 10, 1s, 500ms},
        {60 * s, 1s, 0s},
        {86400 * s, 1s, 0s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudEvents::scheduled_delay(c.elapsed), c.load) << c.elapsed;
        EXPECT_EQ(CloudEvents::notice_delay(c.elapsed), c.notice) << c.elapsed;
    }
}

TEST_F(CloudEventsControl, UserLoadsAreSixtySecondsApart) {
    ASSERT_TRUE(block_on(save_last_check_event_time(kUid, 1700000000)));
    auto first = block_on(events->load(true));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(life_requests().size(), 1u);

    manual.advance(60900ms);
    auto early = block_on(events->load(true));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::TooManyRequests);
    EXPECT_EQ(early.error().message(), "will be available in 0 secs");
    manual.advance(100ms);
    EXPECT_TRUE(block_on(events->load(true)));
    EXPECT_EQ(life_requests().size(), 2u);

    manual.advance(15s);
    auto refused = block_on(events->load(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "will be available in 45 secs");
    EXPECT_EQ(life_requests().size(), 2u);
}

TEST_F(CloudEventsControl, BackgroundLoadsAreScheduled) {
    ASSERT_TRUE(block_on(save_last_check_event_time(kUid, 1700000000)));
    // Never loaded: one second from now, and the caller gets zeros at once.
    auto zeros = block_on(events->load(false));
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, (CloudEventsResult{0, 0, 0}));
    EXPECT_TRUE(life_requests().empty());
    advance(1s);
    ASSERT_TRUE(eventually([&] { return life_requests().size() == 1 && stamped(); }));

    // 5 s after a load, with that load's successor pending: nothing new.
    stamp_last_load(5s);
    events->schedule_load();
    events->schedule_load();
    advance(54s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(life_requests().size(), 1u);
    manual.advance(1s);
    ASSERT_TRUE(eventually([&] { return life_requests().size() == 2 && stamped(); }));

    // 10 s after it, each call schedules its own load.
    stamp_last_load(10s);
    events->schedule_load();
    events->schedule_load();
    advance(50s, 2);
    ASSERT_TRUE(eventually([&] { return life_requests().size() == 4; }));
}

TEST_F(CloudEventsControl, OneListenerWarnsUntilStopped) {
    EXPECT_FALSE(events->is_listener_running());
    ASSERT_TRUE(block_on(events->start_listener_in_background()));
    EXPECT_TRUE(block_on(load_local_data(kUid)).listen_cloud_events);
    EXPECT_TRUE(events->is_listener_running());
    // A second start while it runs adds no second listener.
    ASSERT_TRUE(block_on(events->start_listener_in_background()));

    // The listener's scheduled load and its first wait.
    advance(200ms, 2);
    ASSERT_TRUE(eventually([&] { return warnings() == 1; }));
    const std::string expected = "115 7001 get_websocket_host error Err(" + removal_error().diagnostic() + ")";
    EXPECT_NE(new_log().find(expected), std::string::npos);
    EXPECT_EQ(expected.substr(expected.size() - 3), "\"))");
    // The scheduled load ends inside this wait; the listener sleeps again.
    advance(10s, 2);
    advance(200ms, 1);
    ASSERT_TRUE(eventually([&] { return warnings() == 2; }));

    ASSERT_TRUE(block_on(events->stop_listener()));
    EXPECT_FALSE(block_on(load_local_data(kUid)).listen_cloud_events);
    ASSERT_TRUE(eventually([&] { return !events->is_listener_running(); }));
    manual.advance(30s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warnings(), 2u);
    // Nothing sent by the listener itself: the list was asked once, by its
    // scheduled load (no read point stored, so not even that).
    EXPECT_TRUE(life_requests().empty());
}

TEST_F(CloudEventsControl, AListenerStartsWhenItsFlagCannotBeSaved) {
    // A uid that cannot name a state file: the flag is not saved, the
    // listener runs all the same.
    auto c = context();
    c.uid = "not-digits";
    auto other = CloudEvents::create(std::move(c), removal_error());
    ASSERT_TRUE(block_on(other->start_listener_in_background()));
    EXPECT_TRUE(other->is_listener_running());
    ASSERT_TRUE(block_on(other->stop_listener()));
    EXPECT_TRUE(eventually([&] { return !other->is_listener_running(); }));
}

TEST_F(CloudEventsControl, AStopWithoutStartSavesTheFlag) {
    ASSERT_TRUE(block_on(save_state_file(kUid, true)));
    ASSERT_TRUE(block_on(events->stop_listener()));
    EXPECT_FALSE(block_on(load_local_data(kUid)).listen_cloud_events);
}

TEST_F(CloudEventsControl, TheListenerEndsWithTheAccount) {
    ASSERT_TRUE(block_on(events->start_listener_in_background()));
    advance(200ms, 2);
    ASSERT_TRUE(eventually([&] { return warnings() == 1; }));
    // The listener holds the account's events only weakly: dropping the
    // last holder ends it.
    events.reset();
    manual.advance(11s);
    std::this_thread::sleep_for(50ms);
    manual.advance(11s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(CloudEventsControl, NoticesOnlyWhileListeningAndSixtySecondsApart) {
    block_on(events->send_file_change_notify_to_cloud());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.requests("POST", "/api/q_api_home.php").empty());

    ASSERT_TRUE(block_on(save_state_file(kUid, true)));
    // The first notice goes at once.
    block_on(events->send_file_change_notify_to_cloud());
    ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/q_api_home.php").size() == 1; }));
    const auto sent = server.requests("POST", "/api/q_api_home.php").at(0);
    EXPECT_EQ(sent.form(), (FakeFields{{"api_method", "get_my_q"}}));
    EXPECT_EQ(sent.target, "/api/q_api_home.php");
    EXPECT_EQ(sent.header("Cookie"), std::optional<std::string>("CID=c1; UID=7001_A1_x; SEID=5e; KID=k"));
    ASSERT_TRUE(eventually([&] { return new_log().find("115 7001 send_file_change_notify_to_server success") != std::string::npos; }));

    // 20 s later: 40 s to wait; a change meanwhile adds nothing.
    manual.advance(20s);
    block_on(events->send_file_change_notify_to_cloud());
    block_on(events->send_file_change_notify_to_cloud());
    advance(39s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.requests("POST", "/api/q_api_home.php").size(), 1u);
    manual.advance(1s);
    ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/q_api_home.php").size() == 2; }));
}

TEST(ChangeNoticeReplies, ReadStrictly) {
    struct Case {
        std::string text;
        std::optional<bool> state;
    };
    const std::vector<Case> cases = {
        {R"({"state":true,"err_code":0,"message":""})", true},
        {R"({"state":false,"errCode":1,"message":"x","more":[1]})", false},
        {R"({"state":true})", std::nullopt},
        {R"({"state":true,"err_code":0,"errCode":0,"message":""})", std::nullopt},
        {R"({"state":true,"err_code":0,"message":"","message":""})", std::nullopt},
        {R"({"state":true,"err_code":"0","message":""})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_behavior_notify_result(c.text);
        ASSERT_EQ(read.has_value(), c.state.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->state, *c.state);
        } else {
            EXPECT_EQ(read.error().kind(), ErrorKind::InvalidJsonString);
            EXPECT_EQ(read.error().message(), c.text);
        }
    }
}

TEST_F(CloudEventsControl, ARefusedNoticeIsLoggedAndAFailedOneIsNot) {
    ASSERT_TRUE(block_on(save_state_file(kUid, true)));
    server.on("POST", "/api/q_api_home.php",
              FakeResponse::json(200, {{"state", false}, {"errCode", 1}, {"message", "x"}}));
    block_on(events->send_file_change_notify_to_cloud());
    ASSERT_TRUE(eventually([&] { return new_log().find("115 7001 send_file_change_notify_to_server error: x") != std::string::npos; }));

    server.on("POST", "/api/q_api_home.php", FakeResponse::text(200, R"({"state":true})"));
    manual.advance(61s);
    block_on(events->send_file_change_notify_to_cloud());
    ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/q_api_home.php").size() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_of(new_log(), "send_file_change_notify_to_server"), 1u);
}

}  // namespace
}  // namespace cloudapi::testing
