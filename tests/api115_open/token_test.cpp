// Renewal of the access token: the expiry margin of both ways, one renewal
// for many callers, the spacing of local refreshes, refusals against busy
// answers, and a caller that stops waiting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "storages/api115_open/access_token.hpp"
#include "api115_open/open115_fixture.hpp"
#include "kit/task_group.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;

namespace {

using storages::api115_open::get_115open_access_token;
using nlohmann::json;

// Counts the local refreshes and keeps the last refresh token sent. The route reads refresh_reply
// at each request, so a test can change the answer by assigning the field, without registering the
// route again.
class Open115Token : public Open115Test {
protected:
    void SetUp() override {
        Open115Test::SetUp();
        platform.passport().on("POST", "/open/refreshToken", [this](const FakeRequest& request) {
            ++refreshes;
            last_refresh_token = request.form_value("refresh_token").value_or("");
            return refresh_reply;
        });
    }

    // Counts the GET requests, which fetch a token from the service; a push of tokens is a POST on
    // the same kind of path and is not counted.
    std::size_t relay_reloads() { return service.server().requests("GET", "/refresh_access_token/115open/42").size(); }

    int refreshes = 0;
    std::string last_refresh_token;
    FakeResponse refresh_reply = FakeResponse::json(
        200, Fake115OpenPlatform::envelope({{"access_token", "access-2"}, {"refresh_token", "refresh-2"}, {"expires_in", 7200}}));
};

TEST_F(Open115Token, MarginOfBothWays) {
    struct Case {
        bool relay;
        std::uint64_t valid_for;
        bool renewed;
    };
    // The two ways differ by one second at the edge. A local token with 5 s left is still used and
    // renewed at 4 s, while a relay token is already renewed at 5 s and kept at 6 s.
    const Case cases[] = {{false, 6, false}, {false, 5, false}, {false, 4, true},
                          {true, 6, false},  {true, 5, true},   {true, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.relay) + " " + std::to_string(c.valid_for));
        refreshes = 0;
        service.server().clear_requests();
        auto account = make_api(c.relay, c.valid_for);
        auto driven = drive(get_115open_access_token(*account));
        ASSERT_TRUE(driven.outcome && *driven.outcome);
        const std::string expected = !c.renewed ? "access-1" : c.relay ? "relay-token" : "access-2";
        EXPECT_EQ(**driven.outcome, expected);
        // The sum shows that one renewal took place, by whichever way; the token compared above
        // shows which way it was, since the two hand out different texts.
        EXPECT_EQ(refreshes + relay_reloads(), c.renewed ? 1u : 0u);
    }
}

// A refresh replaces both tokens, so the next one must send the new refresh token. Local refreshes
// are also kept 60 s apart.
TEST_F(Open115Token, RefreshStoresRotatedTokensAndKeepsSpacing) {
    auto account = make_api(false, 0);
    const auto before = storages::current_unix_seconds();
    auto first = drive(get_115open_access_token(*account));
    ASSERT_TRUE(first.outcome && *first.outcome);
    EXPECT_EQ(first.advanced, std::chrono::milliseconds(0));  // the first refresh does not wait
    EXPECT_EQ(last_refresh_token, "refresh-1");
    auto login = account->login_info();
    EXPECT_EQ(login.refresh_token, "refresh-2");
    // The expiry is the time of the refresh plus the 7200 s of the reply.
    EXPECT_EQ(login.expires, before + 7200);

    // 20 s later the token runs out again: the next refresh waits 40 s.
    account->shared().login_info.set({"access-2", "refresh-2", 0});
    // The clock moves 20 of the 60 s here, which leaves the 40000 ms that the second call has to
    // wait.
    manual.advance(std::chrono::seconds(20));
    refresh_reply = FakeResponse::json(
        200, Fake115OpenPlatform::envelope({{"access_token", "access-3"}, {"refresh_token", "refresh-3"}, {"expires_in", 10}}));
    auto second = drive(get_115open_access_token(*account));
    ASSERT_TRUE(second.outcome && *second.outcome);
    EXPECT_EQ(**second.outcome, "access-3");
    EXPECT_EQ(second.advanced, std::chrono::milliseconds(40000));
    EXPECT_EQ(last_refresh_token, "refresh-2");
}

// Two callers find the token expired at the same time, and both must get the new token from a
// single request, in the local and in the relay way.
TEST_F(Open115Token, ManyCallersOneRenewal) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay);
        refreshes = 0;
        service.server().clear_requests();
        platform.passport().on("POST", "/open/refreshToken", [this](const FakeRequest&) {
            ++refreshes;
            // The delay keeps the local refresh under way while the second caller arrives. It is
            // set on a copy, so refresh_reply itself stays without one.
            return FakeResponse(refresh_reply).with_delay(std::chrono::milliseconds(200));
        });
        auto account = make_api(relay, 0);
        // The account is a parameter by value and not a capture, so the coroutine frame holds its
        // own share and doesn't depend on the lambda object.
        auto both = [](std::shared_ptr<storages::api115_open::Cloud115OpenAPI> account) -> Task<std::vector<std::string>> {
            auto one = spawn_task(main_runtime(), get_115open_access_token(*account));
            auto two = spawn_task(main_runtime(), get_115open_access_token(*account));
            auto a = co_await one.join();
            auto b = co_await two.join();
            // Both layers are checked, the join and the renewal, before the token is read; a
            // failure of either becomes a text that can't match.
            co_return std::vector<std::string>{a && *a ? **a : "failed", b && *b ? **b : "failed"};
        };
        auto driven = drive(both(account));
        ASSERT_TRUE(driven.outcome);
        const std::string expected = relay ? "relay-token" : "access-2";
        EXPECT_EQ(*driven.outcome, (std::vector<std::string>{expected, expected}));
        EXPECT_EQ(refreshes + relay_reloads(), 1u);
    }
}

// A refusal marks the refresh token as unusable, so later calls fail at once without a request. A
// busy answer leaves it usable, and the next call tries again. The old access token stays in place
// in both cases.
TEST_F(Open115Token, RefusalMarksTheRefreshTokenInvalidButBusyDoesNot) {
    struct Case {
        std::int32_t code;
        bool refused;
    };
    for (const Case& c : {Case{40140116, true}, Case{990009, false}, Case{770003, false}}) {
        SCOPED_TRACE(c.code);
        refreshes = 0;
        refresh_reply = FakeResponse::json(200, Fake115OpenPlatform::refusal(c.code, "no"));
        // Each code gets an account of its own, so an invalid mark from the case before doesn't
        // carry over.
        auto account = make_api(false, 0);
        auto first = drive(get_115open_access_token(*account));
        ASSERT_TRUE(first.outcome);
        ASSERT_FALSE(*first.outcome);
        EXPECT_EQ(first.outcome->error().display(),
                  "GeneralFailure 115open refresh_token task failed api error Cloud 115open(42) api error: code: " +
                      std::to_string(c.code) + ", message: no");
        EXPECT_EQ(account->shared().refresh_token_is_invalid.get(), c.refused);
        EXPECT_EQ(account->login_info().access_token, "access-1");

        auto second = drive(get_115open_access_token(*account));
        ASSERT_TRUE(second.outcome);
        ASSERT_FALSE(*second.outcome);
        if (c.refused) {
            EXPECT_EQ(second.outcome->error().display(),
                      "GeneralFailure 115open refresh_token is invalid, please relogin");
            // The count is still that of the first call: the second was turned down before any
            // request.
            EXPECT_EQ(refreshes, 1);
            EXPECT_EQ(second.advanced, std::chrono::milliseconds(0));
        } else {
            EXPECT_EQ(refreshes, 2);
            // The spacing counts from a failed refresh too, so the retry waits the full 60 s.
            EXPECT_EQ(second.advanced, std::chrono::milliseconds(60000));
        }
    }
}

// The renewal must outlive the caller that began it. Its reply carries a new refresh token, which
// would be lost if the work were dropped together with the caller.
TEST_F(Open115Token, CallerThatStopsWaitingLosesNoTokens) {
    platform.passport().on("POST", "/open/refreshToken", [this](const FakeRequest&) {
        ++refreshes;
        return FakeResponse(refresh_reply).with_delay(std::chrono::milliseconds(300));
    });
    auto account = make_api(false, 0);
    auto caller = spawn_task(main_runtime(), get_115open_access_token(*account));
    while (refreshes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The request has reached the server by now, and its reply is held back for 300 ms, so the
    // abort falls in the middle of the renewal.
    caller.abort();
    auto outcome = block_on(caller.join());
    EXPECT_FALSE(outcome);
    // Waits in real time for the stored token, at most 400 steps of 5 ms, about two seconds.
    // Running out of steps is caught by the check that follows.
    for (int i = 0; i < 400 && account->login_info().access_token != "access-2"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(account->login_info().refresh_token, "refresh-2");
    // The renewal is over: the next caller gets the stored token at once.
    auto next = drive(get_115open_access_token(*account));
    ASSERT_TRUE(next.outcome && *next.outcome);
    EXPECT_EQ(**next.outcome, "access-2");
    // Still one refresh in all: the last call was served from the tokens stored after the abort.
    EXPECT_EQ(refreshes, 1);
}

// Two failures of the relay way, first without a login and then with a reply that can't be read.
// Neither may overwrite the access token the account already has.
TEST_F(Open115Token, RelayFailureKeepsTheTokens) {
    account_client->clear_login_state();
    auto account = make_api(true, 0);
    auto driven = drive(get_115open_access_token(*account));
    ASSERT_TRUE(driven.outcome);
    ASSERT_FALSE(*driven.outcome);
    EXPECT_EQ(driven.outcome->error().display(), "PermissionDenied not logged in");
    EXPECT_EQ(account->login_info().access_token, "access-1");

    // With a name and password set, the second try gets as far as the reply, which has an access
    // token but none of the other fields.
    account_client->set_account_user_name("ann");
    account_client->set_account_password("secret");
    service.server().on("GET", "/refresh_access_token/115open/{id}", FakeResponse::json(200, {{"access_token", "x"}}));
    auto unreadable = drive(get_115open_access_token(*account));
    ASSERT_TRUE(unreadable.outcome);
    ASSERT_FALSE(*unreadable.outcome);
    // Quoted with the token masked.
    EXPECT_EQ(unreadable.outcome->error().display(), R"(invalid json string {"access_token":"<redacted>"})");
    EXPECT_EQ(account->login_info().access_token, "access-1");
}

}  // namespace
}  // namespace cloudapi::testing
