// The cloud events through a 115 web account object: every copy shares
// them, dropping a copy stops nothing, removing the account stops its
// listener, a user load is refused inside its window, an empty move sends a
// change notice with the account's current settings, and new files are
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "storages/api115/events/state_file.hpp"
#include "storages/api115/removal_error.hpp"
#include "api115_events/event_server.hpp"
#include "api115_events/web_account.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;

namespace {

using namespace std::chrono_literals;
using storages::api115::removal_error;
using nlohmann::json;

// One account with uid 8002 on the fake server. The state file is removed before the account
// exists, so each test starts with no listen flag and no read point. The server answers the life
// list with an empty list and change notices with success unless a test sets something else.
class AccountEvents : public EventServer {
protected:
    void SetUp() override {
        EventServer::SetUp();
        std::filesystem::remove(storages::api115::events::state_file_path("8002"));
        account = web_account("8002_A1_z", std::make_shared<storages::api115::Cloud115Cipher>(cipher));
        ASSERT_TRUE(account);
        server.on("GET", "/api/1.0/web/1.0/life/life_list", FakeResponse::text(200, life_reply(json::array())));
        server.on("POST", "/api/q_api_home.php", FakeResponse::json(200, {{"state", true}, {"err_code", 0}, {"message", ""}}));
    }
    // Also runs when SetUp stopped at its ASSERT, hence the null check. The listener is stopped
    // and the account dropped while the fake server is still there. The result of the stop is
    // ignored, since many tests never started a listener.
    void TearDown() override {
        if (account) (void)block_on(account->stop_cloud_event_listener());
        account.reset();
        EventServer::TearDown();
    }

    std::shared_ptr<storages::api115::Cloud115API> account;
};

TEST_F(AccountEvents, CopiesShareTheListenerAndDroppingOneStopsNothing) {
    EXPECT_TRUE(account->supports_cloud_events());
    EXPECT_FALSE(account->is_cloud_event_listener_running());
    std::shared_ptr<vfs::provider::CloudProvider> copy(account->clone_box());
    // The start call takes a shared pointer to the provider itself, so the unique pointer from
    // clone_box was first turned into a shared one.
    ASSERT_TRUE(block_on(copy->start_cloud_event_listene_in_background(copy)));
    EXPECT_TRUE(account->is_cloud_event_listener_running());
    EXPECT_TRUE(block_on(storages::api115::events::load_local_data("8002")).listen_cloud_events);
    copy.reset();
    // Nothing signals that a task did not end, so the test waits a moment in which a wrong stop
    // would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(account->is_cloud_event_listener_running());

    // Removing the account ends its tasks.
    ASSERT_TRUE(block_on(account->on_api_removed()));
    // The listener ends on its own task some time after the removal returns, so its state is
    // polled.
    EXPECT_TRUE(eventually([&] { return !account->is_cloud_event_listener_running(); }));
}

TEST_F(AccountEvents, StopThroughAnyCopy) {
    ASSERT_TRUE(block_on(account->start_cloud_event_listene_in_background(account)));
    std::unique_ptr<vfs::provider::CloudProvider> copy = account->clone_box();
    ASSERT_TRUE(block_on(copy->stop_cloud_event_listener()));
    EXPECT_TRUE(eventually([&] { return !account->is_cloud_event_listener_running(); }));
    // Stopping through the copy also clears the saved flag, which is stored by uid and not by
    // object.
    EXPECT_FALSE(block_on(storages::api115::events::load_local_data("8002")).listen_cloud_events);
}

TEST_F(AccountEvents, UserLoadsThroughTheAccount) {
    // Without a stored read point a load asks the server nothing, and the count of one request
    // below would fail.
    ASSERT_TRUE(block_on(storages::api115::events::save_last_check_event_time("8002", 1700000000)));
    auto first = block_on(account->load_cloud_events(true));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, (vfs::provider::CloudEventsResult{0, 0, 0}));
    ASSERT_EQ(life_requests().size(), 1u);
    // The account's own User-Agent and cookie.
    EXPECT_EQ(life_requests().front().header("User-Agent"), std::optional<std::string>(account->user_agent()));
    EXPECT_EQ(life_requests().front().header("Cookie"), std::optional<std::string>(account->cookie_string()));
    // A fresh clone is refused as well, because the time of the last load is shared by the copies.
    auto second = block_on(account->clone_box()->load_cloud_events(true));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::TooManyRequests);
    // This test runs on the real clock. The message gives 60 minus the whole seconds passed: 0
    // passed gives 60, and a slow run with 1 passed gives 59.
    EXPECT_TRUE(second.error().message() == "will be available in 60 secs" ||
                second.error().message() == "will be available in 59 secs")
        << second.error().message();
}

TEST_F(AccountEvents, AnEmptyMoveSendsAChangeNotice) {
    Entry folder = Entry::make(EntryAttr::make("0", "115", FileType::Directory), *account);
    ASSERT_TRUE(block_on(account->move_entries({}, folder)));
    // No listen flag is saved yet, so the move succeeds but no notice may go out, even after this
    // wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.requests("POST", "/api/q_api_home.php").empty());

    // The notice depends on the saved flag, not on a running listener: none is started in this
    // test.
    ASSERT_TRUE(block_on(storages::api115::events::save_state_file("8002", true)));
    ASSERT_TRUE(block_on(account->move_entries({}, folder)));
    ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/q_api_home.php").size() == 1; }));

    // With an entry in the list the move is refused with the removal error, so only the empty list
    // gets through.
    auto refused = block_on(account->move_entries({folder}, folder));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), removal_error());
}

TEST_F(AccountEvents, ANoticeCarriesTheSettingsOfItsTime) {
    // Settings applied after the account was made (as saved settings are)
    // reach the notice: taken at creation, it went out with the old agent.
    auto config = account->downloader_config();
    config.custom_ua_string = "later-agent/2.0";
    // config is a copy, so the new agent reaches the account only through this call.
    account->set_downloader_config(config);
    ASSERT_TRUE(block_on(storages::api115::events::save_state_file("8002", true)));
    Entry folder = Entry::make(EntryAttr::make("0", "115", FileType::Directory), *account);
    ASSERT_TRUE(block_on(account->move_entries({}, folder)));
    ASSERT_TRUE(eventually([&] { return server.requests("POST", "/api/q_api_home.php").size() == 1; }));
    EXPECT_EQ(server.requests("POST", "/api/q_api_home.php").front().header("User-Agent"),
              std::optional<std::string>("later-agent/2.0"));
}

TEST_F(AccountEvents, NewFilesAreRefused) {
    Entry folder = Entry::make(EntryAttr::make("0", "115", FileType::Directory), *account);
    // The refusal is compared as a whole error value, the same one a move of real entries gives.
    auto created = block_on(account->create_file(folder, "new.txt", 1, 0, true));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), removal_error());
}

}  // namespace
}  // namespace cloudapi::testing
