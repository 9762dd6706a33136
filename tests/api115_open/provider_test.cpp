// The 115 open-platform storage object: its answers, the download settings
// it accepts, its saved login record byte for byte, what copies share, space
// and membership figures, deletion and the account's removal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "storages/api115_open/account_info.hpp"
#include "storages/api115_open/restore.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using storages::api115_open::Cloud115OpenAPI;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Exercises the storage object of an account through its public calls: fixed answers, download
// settings, the saved login, copies, space and membership figures, deletion, removal and restore.
// Tests that run tasks pass them to drive, which moves the manual clock, and then look at the
// result or at the requests the fakes recorded. The login lives in state that an account shares
// with its clones. The restore test polls in real time instead, because the refresh token is
// handed over in the background after the restore call has returned.
class Open115Provider : public Open115Test {};

TEST_F(Open115Provider, Answers) {
    auto account = make_api();
    EXPECT_EQ(account->api_name(), "115open");
    EXPECT_EQ(account->api_user(), "42");
    EXPECT_EQ(account->root_id(), "0");
    EXPECT_TRUE(account->supports_copy());
    EXPECT_FALSE(account->supports_shared_link(*std::make_shared<Entry>(Entry::new_empty())));
    EXPECT_TRUE(account->reget_download_url_on_error());
    // Both the API name and the user must match: 115 is another API than 115open, even for the
    // same user.
    EXPECT_TRUE(account->is_same_api("115open", "42"));
    EXPECT_FALSE(account->is_same_api("115open", "43"));
    EXPECT_FALSE(account->is_same_api("115", "42"));
    EXPECT_EQ(account->user_agent().size(), 130u);
    EXPECT_EQ(account->downloader_config().max_queries_per_second, 5.0);
    EXPECT_EQ(account->shared().throttler->fields().max_bytes_per_time_span, 5.0);
}

TEST_F(Open115Provider, DownloaderSettingsAreClamped) {
    struct Case {
        std::uint8_t threads;
        double qps;
        std::uint8_t stored_threads;
        double stored_qps;
    };
    // Threads are capped at 2 but have no lower bound, so 0 stays 0. The query rate is capped at
    // 5, and zero or a negative rate turns into 5 as well: 7.5, 0.0 and -2.0 all end as 5.0, while
    // 3.0 is kept.
    for (const Case& c : {Case{8, 7.5, 2, 5.0}, Case{1, 0.0, 1, 5.0}, Case{0, -2.0, 0, 5.0}, Case{2, 3.0, 2, 3.0}}) {
        auto account = make_api();
        CloudAPIDownloaderConfig config;
        config.max_download_threads = c.threads;
        config.max_queries_per_second = c.qps;
        account->set_downloader_config(config);
        EXPECT_EQ(account->downloader_config().max_download_threads, c.stored_threads);
        EXPECT_EQ(account->downloader_config().max_queries_per_second, c.stored_qps);
        // The throttler keeps its limit of 5 whatever rate the settings hold, even when the stored
        // rate is 3.0.
        EXPECT_EQ(account->shared().throttler->fields().max_bytes_per_time_span, 5.0);
    }
}

TEST_F(Open115Provider, SavedLoginRecordBytes) {
    struct Case {
        std::uint64_t expires;
        Bytes tail;
    };
    // The expiry takes the shortest MessagePack form: 100 fits in the single byte 0x64, 200 needs
    // the prefix 0xCC and one byte, and 70000, which is 0x11170, needs 0xCE and four bytes with
    // the highest first.
    for (const Case& c : {Case{100, {0x64}}, Case{200, {0xCC, 0xC8}}, Case{70000, {0xCE, 0x00, 0x01, 0x11, 0x70}}}) {
        auto account = Cloud115OpenAPI::create("42", {"a", "b", c.expires}, false);
        auto bytes = account->save_to_messagepack();
        ASSERT_TRUE(bytes);
        // 0x93 opens an array of three and 0xA1 heads a string of one byte. The record goes by
        // position, access token, refresh token, expiry, so changing the order would break logins
        // already saved.
        Bytes expected = {0x93, 0xA1, 'a', 0xA1, 'b'};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(*bytes, expected);
        // Starts from an empty login, so the comparison shows that all three values came out of
        // the bytes.
        auto copy = Cloud115OpenAPI::create("42", {}, false);
        ASSERT_TRUE(copy->load_from_messagepack(*bytes));
        EXPECT_EQ(copy->login_info(), account->login_info());
    }
    auto account = make_api();
    // MessagePack never uses the byte 0xC1, so no valid record can begin with it.
    const Bytes junk = {0xC1};
    EXPECT_EQ(account->load_from_messagepack(junk).error().kind(), ErrorKind::MessagePackError);
    // A failed load leaves the earlier login in place.
    EXPECT_EQ(account->login_info().access_token, "access-1");
}

TEST_F(Open115Provider, CopiesShareStateAndDebugTextHidesTokens) {
    auto account = make_api();
    auto copy = account->clone_box();
    // Changed on the original after the copy was made, so the copy can show the new login only
    // through shared state.
    account->shared().login_info.set({"secret-access", "secret-refresh", 9});
    auto* typed = dynamic_cast<Cloud115OpenAPI*>(copy.get());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->login_info().access_token, "secret-access");
    const auto text = copy->debug_text();
    EXPECT_TRUE(text.starts_with("Cloud115OpenAPI {")) << text;
    // Both tokens contain this word, so one search covers the two.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(Cloud115OpenSpace, FiguresAsBytes) {
    struct Case {
        double size;
        std::uint64_t bytes;
    };
    // Fractions are cut and not rounded, so 1.5 gives 1. Negative figures and NaN become 0, and a
    // figure that is too large stops at the highest signed 64-bit value.
    for (const Case& c : {Case{1.5, 1}, Case{0, 0}, Case{1.5e19, 9223372036854775807ULL},
                         Case{std::nan(""), 0}, Case{-4, 0}, Case{1099511627776.9, 1099511627776ULL}}) {
        EXPECT_EQ(storages::api115_open::space_figure_bytes(c.size), c.bytes) << c.size;
    }
}

TEST_F(Open115Provider, SpaceAndMembership) {
    platform.api().on("GET", "/open/user/info",
                      FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(42, 1000.7, 400.2, 600.9))));
    auto account = make_api();
    Entry root = Entry::new_empty();
    auto space = drive(account->get_space_info(root));
    ASSERT_TRUE(space.outcome && *space.outcome);
    // Each figure is cut on its own: 1000.7, 400.2 and 600.9 become 1000, 400 and 600.
    EXPECT_EQ(**space.outcome, (vfs::provider::SpaceInfo{1000, 400, 600}));
    auto memberships = drive(account->get_cloud_memberships());
    ASSERT_TRUE(memberships.outcome && *memberships.outcome);
    ASSERT_EQ((*memberships.outcome)->size(), 1u);
    const auto& membership = (*memberships.outcome)->front();
    EXPECT_EQ(membership.name, "Membership");
    EXPECT_EQ(membership.level, "VIP");
    EXPECT_EQ(membership.expire_time, kUnixEpochFileTime + 1700000000ULL * kFileTimeTicksPerSecond);

    storages::api115_open::UserInfo far;
    // At ten million ticks a second this is about 9.1e18 ticks even before the epoch's offset is
    // added; a membership that far off carries no expiry time.
    far.expire = 910692730086ULL;
    EXPECT_FALSE(storages::api115_open::membership_of(far).expire_time);
}

TEST_F(Open115Provider, DeleteAndRemoval) {
    platform.api().on("POST", "/open/ufile/delete", FakeResponse::json(200, Fake115OpenPlatform::envelope(json::array())));
    auto account = make_api();
    auto removed = drive(account->delete_by_id("11", false));
    ASSERT_TRUE(removed.outcome && *removed.outcome);
    const auto deletes = platform.api().requests("POST", "/open/ufile/delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, "file_ids=11");

    // Neither the relay nor cloud sync is switched on for this account, yet its removal still
    // sends one DELETE to the relay.
    auto gone = drive(account->on_api_removed());
    ASSERT_TRUE(gone.outcome && *gone.outcome);
    EXPECT_EQ(service.server().requests("DELETE", "/refresh_access_token/115open/42").size(), 1u);
    // The relay being unreachable changes nothing.
    ScopedDeploymentUrl unreachable(DeploymentUrl::TokenRelay, "http://127.0.0.1:9");
    auto still = drive(account->on_api_removed());
    ASSERT_TRUE(still.outcome && *still.outcome);
}

TEST_F(Open115Provider, RestoreHandsTheRefreshTokenToTheRelayFirst) {
    CloudAPIConfig config;
    config.login_info.name = "115open";
    config.login_info.username = "42";
    const storages::api115_open::Cloud115OpenLogin saved{"at", "rt", storages::current_unix_seconds() + 100};
    const auto record = storages::api115_open::encode_115open_login_info(saved);

    // With sync off the account keeps its refresh token.
    set_sync(false);
    auto kept = storages::api115_open::restore_115open_api(record, config);
    ASSERT_TRUE(kept);
    EXPECT_EQ(dynamic_cast<Cloud115OpenAPI&>(**kept).login_info().refresh_token, "rt");

    set_sync(true);
    service.server().on("POST", "/refresh_access_token/115open/{id}", FakeResponse::text(500, "down"));
    auto failed_push = storages::api115_open::restore_115open_api(record, config);
    ASSERT_TRUE(failed_push);
    auto& failed_account = dynamic_cast<Cloud115OpenAPI&>(**failed_push);
    // Restore returns before the push has ended, so the log is polled, up to 400 times 10 ms or
    // about 4 seconds. The token is checked after this wait because what counts is that it
    // survives the failed push.
    for (int i = 0; i < 400 && !logged_text().contains("115open 42 update fresh token to server failed"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(failed_account.login_info().refresh_token, "rt");

    // The relay now accepts the push, and the same record is restored once more.
    service.server().on("POST", "/refresh_access_token/115open/{id}", FakeResponse::json(200, {{"ok", true}}));
    auto handed = storages::api115_open::restore_115open_api(record, config);
    ASSERT_TRUE(handed);
    auto& account = dynamic_cast<Cloud115OpenAPI&>(**handed);
    for (int i = 0; i < 400 && !account.login_info().refresh_token.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once the relay has taken the refresh token the account drops its own, which matches the
    // empty one that make_api gives a relay account.
    EXPECT_EQ(account.login_info().refresh_token, "");
    const auto pushes = service.server().requests("POST", "/refresh_access_token/115open/42");
    ASSERT_FALSE(pushes.empty());
    // The last push is read because the failed one may be on record too. The login holds an
    // absolute expiry, but the relay is sent the seconds left, still 100 because nothing here
    // advances the manual clock.
    EXPECT_EQ(pushes.back().form_value("expires_in"), "100");
}

}  // namespace
}  // namespace cloudapi::testing
