// The request policy against scripted platform replies: what it retries,
// after which waits, when it reloads tokens from the relay, and what reaches
// the caller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storages/api115_open/account_info.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;

namespace {

using storages::api115_open::get_115open_user_info;
using nlohmann::json;

// The replies in order; the last one repeats.
FakeHandler replay(std::vector<FakeResponse> replies) {
    // Held behind a pointer, so that copies of the handler advance one common position, and so
    // that a lambda that is not mutable can still change it.
    auto index = std::make_shared<std::size_t>(0);
    return [replies = std::move(replies), index](const FakeRequest&) {
        // Two replies are served as entries 0, 1, 1, 1 and so on. The list must hold at least one
        // reply: for an empty one size() - 1 wraps round and no longer bounds the index.
        const auto& reply = replies[std::min(*index, replies.size() - 1)];
        ++*index;
        return reply;
    };
}

// A refusal arrives with HTTP status 200 and its code in the body, so the policy can only notice
// it by reading the body.
FakeResponse refusal(std::int32_t code) { return FakeResponse::json(200, Fake115OpenPlatform::refusal(code, "busy")); }
FakeResponse user(std::uint64_t id) {
    return FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(id)));
}

// Adds nothing to the fixture but a suite name, which the fixture also uses in the name of each
// test's directory.
class Open115Policy : public Open115Test {};

TEST_F(Open115Policy, Schedules) {
    struct Case {
        std::string name;
        std::vector<FakeResponse> replies;
        bool relay = false;
        // Empty: success.
        std::string failure;
        // Requests that reach the platform, the first try included.
        std::size_t requests = 0;
        std::chrono::milliseconds waited{0};
        std::size_t relay_reloads = 0;
    };
    // The back-off starts at 2 seconds and doubles: five requests have four waits between them, 2
    // + 4 + 8 + 16 = 30 seconds, and two refusals before a success cost 2 + 4 = 6. The busy codes
    // wait one second each time instead, so 31 requests have 30 waits and also add up to 30
    // seconds. Other refusals end the request at the first reply, apart from a token code on a
    // relay account.
    const std::vector<Case> cases = {
        {"backoff until its maximum", {refusal(770003)}, false,
         "api error Cloud 115open(42) api error: code: 770003, message: busy", 5, std::chrono::milliseconds(30000)},
        {"backoff then success", {refusal(590075), refusal(590075), user(42)}, false, "", 3,
         std::chrono::milliseconds(6000)},
        {"busy waits a second", {refusal(990008), user(42)}, false, "", 2, std::chrono::milliseconds(1000)},
        {"busy for ever gives up", {refusal(990009)}, false,
         "api error Cloud 115open(42) api error: code: 990009, message: busy", 31, std::chrono::milliseconds(30000)},
        {"token code reloads from the relay once", {refusal(40140116), user(42)}, true, "", 2, {}, 1},
        {"token code twice gives up", {refusal(40140116), refusal(40140125)}, true,
         "api error Cloud 115open(42) api error: code: 40140125, message: busy", 2, {}, 1},
        {"token code without relay gives up", {refusal(40140116)}, false,
         "api error Cloud 115open(42) api error: code: 40140116, message: busy", 1},
        {"code outside the table", {refusal(40140118)}, false,
         "api error Cloud 115open(42) api error: code: 40140118, message: busy", 1},
        {"negative code", {refusal(-1)}, false, "api error Cloud 115open(42) api error: code: -1, message: busy", 1},
        {"html page", {FakeResponse::text(200, "<html>busy</html>", "text/html")}, false,
         "invalid json string <html>busy</html>", 1},
        {"error body in a whole-reply shape", {FakeResponse::json(200, {{"errno", 990009}, {"error", "busy"}}), user(42)},
         false, "", 2, std::chrono::milliseconds(1000)},
        {"success without data", {FakeResponse::json(200, {{"state", true}, {"code", 0}, {"data", nullptr}})}, false,
         "GeneralFailure No data in response", 1},
        {"unreadable data with code 0",
         {FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", "odd"}, {"data", {{"x", 1}}}})}, false,
         "api error Cloud 115open(42) api error: code: 0, message: odd", 1},
        {"refused by HTTP status", {FakeResponse::text(401, "no")}, false, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The platform and the account service outlive the loop's turns; without clearing, the
        // counts of earlier cases would add up.
        platform.api().clear_requests();
        service.server().clear_requests();
        platform.api().on("GET", "/open/user/info", replay(c.replies));
        // The token is valid for an hour and the longest schedule takes about 30 seconds, so a
        // reload from the relay is due to the reply's code and not to expiry.
        auto account = make_api(c.relay);
        auto driven = drive(get_115open_user_info(*account));
        // There are two layers: the outcome tells whether the task ran to its end, and the result
        // inside it whether the request succeeded.
        ASSERT_TRUE(driven.outcome);
        auto& result = *driven.outcome;
        // This case leaves the failure text empty, which otherwise means success, so it has to be
        // picked out before the next branch.
        if (c.name == "refused by HTTP status") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
            EXPECT_EQ(result.error().http_status(), 401);
        } else if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->user_id, 42u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.failure);
        }
        EXPECT_EQ(platform.api().requests("GET", "/open/user/info").size(), c.requests);
        // The throttle adds its own short waits on top of the policy's.
        EXPECT_GE(driven.advanced, c.waited);
        // The margin is below the shortest policy wait of one second, so one wait too many also
        // fails the test.
        EXPECT_LT(driven.advanced, c.waited + std::chrono::milliseconds(500));
        // With 40140116 and then 40140125 there are two requests but one reload: the second token
        // code ends the request and is the one reported.
        EXPECT_EQ(service.server().requests("GET", "/refresh_access_token/115open/42").size(), c.relay_reloads);
    }
}

TEST_F(Open115Policy, BackoffLogsAndRequestShape) {
    platform.api().on("GET", "/open/user/info", replay({refusal(770004), user(42)}));
    auto account = make_api();
    auto driven = drive(get_115open_user_info(*account));
    ASSERT_TRUE(driven.outcome && *driven.outcome);
    const auto text = logged_text();
    EXPECT_NE(text.find("1115open error: no: 770004, error: busy, retry in 2000 ms"), std::string::npos);
    const auto requests = platform.api().requests("GET", "/open/user/info");
    // Must stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests[0].header("User-Agent"), storages::api115_open::kCloud115OpenUserAgent);
}

TEST_F(Open115Policy, GivingUpLogsTheLastDelay) {
    // The single refusal repeats without end. After waits of 2, 4, 8 and 16 seconds the next delay
    // would be 32; the log names that one, although the request gives up without sleeping it.
    platform.api().on("GET", "/open/user/info", replay({refusal(770003)}));
    auto account = make_api();
    auto driven = drive(get_115open_user_info(*account));
    ASSERT_TRUE(driven.outcome);
    EXPECT_FALSE(*driven.outcome);
    EXPECT_NE(logged_text().find("115open error: no: 770003, error: busy with max retry time 32000ms"),
              std::string::npos);
}

TEST_F(Open115Policy, UnsetAddressFailsAtOnce) {
    // Kept in a named variable so that the override lasts through the drive call below.
    ScopedDeploymentUrl unset(DeploymentUrl::Cloud115OpenApi, "");
    auto account = make_api();
    auto driven = drive(get_115open_user_info(*account));
    ASSERT_TRUE(driven.outcome);
    ASSERT_FALSE(*driven.outcome);
    EXPECT_EQ(driven.outcome->error().display(), "GeneralFailure CLOUD115OPEN_API_URL is not set");
    // The address is looked at before anything is sent, so the fake platform sees no request.
    EXPECT_TRUE(platform.api().requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
