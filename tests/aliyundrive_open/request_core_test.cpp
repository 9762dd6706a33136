// The request core: headers, throttle choice, the retry mixes, error
// bodies, and the missing hosts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aliyun_test_support.hpp"
#include "storages/open_platform_user_agent.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::Result;
using cloudapi::storages::aliyundrive_user_agent;

namespace {

using storages::aliyundrive_open::AliyunDriveOpenAPI;
using nlohmann::json;

// Sends and counts requests on a single POST route, so a scripted reply list for that path and the
// recorded request count describe the same traffic.
class AliyunRequestCore : public AliyunTest {
protected:
    Result<std::string> space_call(AliyunDriveOpenAPI& storage) {
        return run(storage.call_api("/adrive/v1.0/user/getSpaceInfo", HttpMethod::Post, std::nullopt));
    }
    // Counts what the fake has recorded since the last clear_requests(). Retries and resends are
    // separate requests here, which is what lets the tests below measure them.
    std::size_t space_requests() {
        return fake_.server().requests("POST", "/adrive/v1.0/user/getSpaceInfo").size();
    }
};

TEST_F(AliyunRequestCore, HeadersAndBodies) {
    auto storage = signed_in();
    ASSERT_TRUE(space_call(*storage));
    auto sent = fake_.server().requests("POST", "/adrive/v1.0/user/getSpaceInfo");
    ASSERT_EQ(sent.size(), 1u);
    // Content-Type goes also without a body.
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("User-Agent"), aliyundrive_user_agent());
    // The account still holds its first token; a renewal on the way would show at-1 here, as it
    // does in RefusedTokens.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-0");
    EXPECT_EQ(sent[0].body, "");

    // The user info is a GET that still carries "{}".
    fake_.server().clear_requests();
    // from_tokens is given no user and no drive, so the values checked below have to come from the
    // requests that init() makes.
    auto fresh = AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, fake_.endpoints());
    ASSERT_TRUE(run(fresh->init()));
    auto info = fake_.server().requests("GET", "/oauth/users/info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].body, "{}");
    EXPECT_EQ(fresh->api_user(), "u-100");
    EXPECT_EQ(fresh->user_name(), "Nick");
    // Entry ids join the drive id and the platform's file id with an underscore: drive d1 and file
    // root give d1_root.
    EXPECT_EQ(fresh->root_id(), "d1_root");
    EXPECT_EQ(fresh->get_login_info().default_drive_id, "d1");
    EXPECT_EQ(fresh->clone_sub_drive_ids(),
              (std::map<std::string, std::string>{{"资源库", "r1"}, {"备份盘", "b1"}}));
}

// A 408 or one of the 5xx replies listed below uses up a budget of five retries, so six such
// replies end the call. A 429 is retried without touching the budget, and 501 ends the call at
// once. When the budget is gone, the error quotes the last status received, with a different
// wording than for a refusal that was not retried.
TEST_F(AliyunRequestCore, RetryMixes) {
    struct Case {
        std::string name;
        std::vector<unsigned> statuses;  // before the route's own answer
        // The total on the wire: the first send, the retries and, where the call succeeds, the
        // request that gets the route's own answer. Two 429 and five 503 are seven refusals, so
        // the success is request 8.
        std::size_t requests;
        // Empty means that the call has to succeed.
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"five 500 then success", {500, 500, 500, 500, 500}, 6, std::nullopt},
        {"six 503",
         {503, 503, 503, 503, 503, 503},
         6,
         "PermissionDenied after some retries still got Status: 503 Service Unavailable, Err: busy"},
        {"429s use no budget", {429, 429, 503, 503, 503, 503, 503}, 8, std::nullopt},
        {"408 and 5xx share one budget", {408, 502, 504, 500, 503, 429, 502}, 7,
         "PermissionDenied after some retries still got Status: 502 Bad Gateway, Err: busy"},
        {"501 is not retried", {501}, 1, "PermissionDenied Status: 501 Not Implemented, Err: busy"},
    };
    // One account serves the whole table, so the budget has to start afresh with each call: the
    // second case uses it up, and the third still gets its five retries.
    auto storage = signed_in();
    for (const auto& c : cases) {
        fake_.server().clear_requests();
        std::vector<FakeResponse> replies;
        for (unsigned status : c.statuses) replies.push_back(FakeResponse::text(status, "busy"));
        // In the failing cases the request count equals the number of scripted statuses, so no
        // reply is left over to disturb the next case. With 408, 502, 504, 500, 503, 429, 502, six
        // replies count against the budget and one does not, which makes 7.
        fake_.script("/adrive/v1.0/user/getSpaceInfo", replies);
        auto reply = space_call(*storage);
        EXPECT_EQ(space_requests(), c.requests) << c.name;
        if (c.error) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().display(), *c.error) << c.name;
        } else {
            // The message is built only when the expectation fails, so error() is not asked of a
            // successful reply.
            EXPECT_TRUE(reply) << c.name << ": " << reply.error().display();
        }
    }
}

TEST_F(AliyunRequestCore, ErrorBodies) {
    auto storage = signed_in();
    // Neither 404 nor 400 is retried, so three calls take these three replies in order, one reply
    // per call.
    fake_.script("/adrive/v1.0/user/getSpaceInfo",
                 {FakeResponse::json(404, {{"code", "NotFound.File"}, {"message", "gone"}}),
                  FakeResponse::text(400, "<html>"), FakeResponse::json(400, {{"code", "x"}})});
    auto common = space_call(*storage);
    ASSERT_FALSE(common);
    // A body with both a code and a message becomes a platform error. The other two replies lack
    // one or both and fall back to the status line with the body quoted.
    EXPECT_EQ(common.error(), CoreError::aliyun_drive("NotFound.File", "gone"));
    EXPECT_EQ(common.error().display(), "aliyundrive error code:NotFound.File, message:gone");
    EXPECT_EQ(space_call(*storage).error().display(), "PermissionDenied Status: 400 Bad Request, Err: <html>");
    // A body of no known shape is quoted redacted: a lone "code" may be a
    // one-time code.
    EXPECT_EQ(space_call(*storage).error().display(),
              "PermissionDenied Status: 400 Bad Request, Err: {\"code\":\"<redacted>\"}");

    // The HTTP exchange succeeds here; the failure comes from reading the body as JSON, which is
    // why the typed call is used instead of space_call.
    fake_.script("/adrive/v1.0/user/getSpaceInfo", {FakeResponse::text(200, "")});
    auto empty = run(storage->call_api_as<storages::aliyundrive_open::AnyJson>("/adrive/v1.0/user/getSpaceInfo",
                                                                HttpMethod::Post, std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidJsonString);
    // The message is the text that could not be read, in this case nothing.
    EXPECT_EQ(empty.error().message(), "");
}

TEST_F(AliyunRequestCore, RefusedTokens) {
    auto storage = signed_in();
    // A refused token is renewed once and the request sent again with the new one.
    fake_.script("/adrive/v1.0/user/getSpaceInfo", {FakeResponse::json(401, {{"code", "AccessTokenInvalid"}, {"message", "m"}})});
    ASSERT_TRUE(space_call(*storage));
    auto sent = fake_.server().requests("POST", "/adrive/v1.0/user/getSpaceInfo");
    // The refused request and its resend. The caller sees just the success of the second.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(fake_.server().requests("GET", "/access_token/refresh_token/rt-0").size(), 1u);

    // Three refusals in a row end as any other status.
    fake_.server().clear_requests();
    const auto refused = FakeResponse::json(401, {{"code", "AccessTokenInvalid"}, {"message", "m"}});
    // The request goes out three times at most. The third refusal is not followed by another
    // resend, so its code and message become the error.
    fake_.script("/adrive/v1.0/user/getSpaceInfo", {refused, refused, refused});
    auto failed = space_call(*storage);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::aliyun_drive("AccessTokenInvalid", "m"));
    EXPECT_EQ(space_requests(), 3u);
    EXPECT_EQ(fake_.issued_access_tokens().size(), 3u);

    // A refusal whose renewal fails ends with the renewal's error.
    fake_.script("/adrive/v1.0/user/getSpaceInfo", {refused});
    // A renewal asks the relay five times before it gives up. With fewer scripted replies a later
    // attempt would get the relay's normal answer, and the call could succeed.
    fake_.script("/access_token", std::vector<FakeResponse>(5, FakeResponse::text(500, "down")));
    auto renewal = space_call(*storage);
    ASSERT_FALSE(renewal);
    EXPECT_EQ(renewal.error().display(),
              "PermissionDenied refresh token error, status: 500 Internal Server Error, text: down");
}

TEST_F(AliyunRequestCore, ThrottlesByPath) {
    auto storage = signed_in();
    // Reads a throttler's counter out of the account's debug text: it finds the named throttler,
    // then the first byte_count after it. The 12 is the length of "byte_count: ", and stoull stops
    // at the first character that is not a digit.
    auto units = [&](const std::string& name) {
        const std::string debug = storage->debug_text();
        const auto at = debug.find(name + ": Throttler {");
        const auto count = debug.find("byte_count: ", at) + 12;
        return std::stoull(debug.substr(count));
    };
    // The counters are compared with their values before the calls, because signing in may already
    // have used some of them.
    const auto list_before = units("file_list_throttle");
    const auto link_before = units("get_download_url_throttle");
    const auto rest_before = units("rest_api_throttle");
    const auto empty_page = FakeResponse::json(200, {{"items", json::array()}, {"next_marker", ""}});
    fake_.script("/adrive/v1.0/openFile/list", {empty_page, empty_page});
    fake_.script("/adrive/v1.0/openFile/getDownloadUrl", {FakeResponse::json(200, json::object())});
    (void)run(storage->call_api("/adrive/v1.0/openFile/list", HttpMethod::Post, OrderedJson::object()));
    (void)run(storage->call_api("/adrive/v1.0/openFile/getDownloadUrl", HttpMethod::Post, OrderedJson::object()));
    (void)run(storage->call_api("/adrive/v1.0/openFile/list?x=1", HttpMethod::Post, OrderedJson::object()));
    (void)run(storage->call_api("/adrive/v1.0/openFile/list/", HttpMethod::Post, OrderedJson::object()));
    // The throttle is chosen by the exact path. The same list path with "?x=1" or a trailing slash
    // falls to the general throttle, so four calls count as one, one and two.
    EXPECT_EQ(units("file_list_throttle"), list_before + 1);
    EXPECT_EQ(units("get_download_url_throttle"), link_before + 1);
    EXPECT_EQ(units("rest_api_throttle"), rest_before + 2);
}

TEST_F(AliyunRequestCore, MissingHosts) {
    // The API host comes first and the relay host second. The token is good for 7200 seconds, so
    // no renewal gets in the way and the call reaches the check of the API host.
    auto no_api = AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, {"", fake_.server().base_url()});
    auto failed = space_call(*no_api);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "GeneralFailure ALIYUNDRIVE_OPEN_API_URL is not set");
    // With an empty access token a renewal has to come first, so the missing relay is reported
    // although the API host is set.
    auto no_relay = AliyunDriveOpenAPI::from_tokens("", "rt-0", 7200, {fake_.server().base_url(), ""});
    auto renewal = space_call(*no_relay);
    ASSERT_FALSE(renewal);
    EXPECT_EQ(renewal.error().display(), "GeneralFailure TOKEN_RELAY_URL is not set");
    // Both calls fail before anything is sent, including to the host that is configured.
    EXPECT_TRUE(fake_.server().requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
