// The 123pan request core against scripted replies: the envelope decides
// whatever the HTTP status, 401 refreshes the token and sends again (three
// times at most), 429 waits 1, 2, 4, 8 and 16 s on the process clock, and
// the token is renewed at the relay once it is due within 10 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storages/api123/request.hpp"
#include "api123_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;
using cloudapi::kit::Clock;
using cloudapi::kit::CloudApiErrorInfo;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::set_throttler_limits;

namespace {

using namespace std::chrono_literals;
using storages::api123::Cloud123API;
using storages::Cloud123LoginInfo;

// A bare server whose routes the test scripts, and an account over it.
class Request123Test : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. scoped_ takes clock_, and api_
    // takes its addresses from server_, so neither may move above what it uses.
    ManualClock clock_;
    ScopedClock scoped_{clock_};
    FakeHttpServer server_;
    std::shared_ptr<Cloud123API> api_ = Cloud123API::create(
        Cloud123LoginInfo{"tok", "ref", now() + 3600}, "42",
        storages::api123::Cloud123Endpoints{server_.base_url(), server_.url("/relay")});

    static std::uint64_t now() { return storages::current_unix_seconds(); }

    // The data check accepts everything, so a failure seen through this helper comes from the
    // envelope, the token or the sending. run_advancing moves clock_ on through the waits, so a
    // test need not sit through the backoff.
    Result<std::optional<OrderedJson>> get(const std::string& path) {
        storages::api123::DataCheck any = [](const OrderedJson&) { return true; };
        return run_advancing(clock_, storages::api123::request_123_raw(*api_, HttpMethod::Get, server_.url(path), {}, std::nullopt,
                                                          std::move(any)));
    }

    // Replies in turn (the last for ever after), noting when each came.
    void script(const std::string& path, std::vector<FakeResponse> replies) {
        // The handler owns its copy of the replies and its counter, so each script starts at its
        // first reply. With two replies the index runs 0, 1, 1 and so on. The list must not be
        // empty, since size() - 1 would wrap round.
        server_.on("*", path, [this, replies, n = std::size_t{0}](const FakeRequest&) mutable {
            times_.push_back(clock_.now());
            return replies[std::min(n++, replies.size() - 1)];
        });
    }

    // Any relay path gets this answer. A refresh thus replaces the access token and the refresh
    // token, and sets the expiry 100 s ahead.
    void relay_gives(const std::string& access) {
        server_.on("GET", "/relay/*", FakeResponse::json(200, {{"token_type", "Bearer"},
                                                               {"access_token", access},
                                                               {"refresh_token", "ref2"},
                                                               {"expires_in", 100}}));
    }

    // The HTTP status is 200 whatever the value, so 401 and 429 made here are envelope codes. A
    // null argument leaves the data key out altogether.
    static FakeResponse code(int value, nlohmann::json data = nullptr) {
        nlohmann::json body = {{"code", value}, {"message", "m" + std::to_string(value)}};
        if (!data.is_null()) body["data"] = data;
        return FakeResponse::json(200, body);
    }

    // The handlers from script() add to this list, one entry per request in order of arrival.
    // Paths scripted in the same test would share it.
    std::vector<Clock::SteadyTime> times_;
};

TEST_F(Request123Test, TheEnvelopeDecides) {
    struct Case {
        FakeResponse reply;
        bool ok;
        std::optional<ErrorKind> kind;
        bool has_data;
    };
    // Code 0 succeeds even under HTTP 500. A missing data key and a null one both come back as an
    // empty optional. A repeated or missing code makes the reply unreadable, while a negative code
    // reads well and counts as a refusal by the platform.
    const std::vector<Case> cases = {
        {FakeResponse::json(500, {{"code", 0}, {"message", "ok"}, {"data", {{"x", 1}}}}), true, {}, true},
        {FakeResponse::json(200, {{"code", 0}, {"message", "ok"}}), true, {}, false},
        {FakeResponse::json(200, {{"code", 0}, {"message", "ok"}, {"data", nullptr}}), true, {}, false},
        {FakeResponse::text(200, "<html>busy</html>"), false, ErrorKind::InvalidJsonString, false},
        {FakeResponse::json(200, {{"message", "no code"}}), false, ErrorKind::InvalidJsonString, false},
        {FakeResponse::text(200, R"({"code":0,"code":1,"message":"twice"})"), false, ErrorKind::InvalidJsonString, false},
        {FakeResponse::json(200, {{"code", -5}, {"message", "x"}}), false, ErrorKind::CloudApiError, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case has a path of its own, so cases 6 and 3 can be asked for again after the loop
        // to look at their errors more closely.
        const std::string path = "/case/" + std::to_string(i);
        server_.on("GET", path, cases[i].reply);
        auto reply = get(path);
        ASSERT_EQ(reply.has_value(), cases[i].ok) << i;
        if (reply) {
            EXPECT_EQ(reply->has_value(), cases[i].has_data) << i;
        } else {
            EXPECT_EQ(reply.error().kind(), *cases[i].kind) << i;
        }
    }
    auto refused = get("/case/6");
    // The payload names the storage and the user and carries the code as text, here "-5".
    EXPECT_EQ(std::get<CloudApiErrorInfo>(refused.error().payload()),
              (CloudApiErrorInfo{"123云盘", "42", "-5", "x"}));
    auto page = get("/case/3");
    EXPECT_EQ(page.error().message(), "<html>busy</html>");
}

TEST_F(Request123Test, SendsTheFixedHeadersInOrder) {
    server_.on("GET", "/h", code(0));
    ASSERT_TRUE(get("/h"));
    const auto request = server_.requests("GET", "/h").at(0);
    std::vector<std::string> names;
    // Only these four headers are collected, so others the HTTP client may add do not disturb the
    // comparison of their order.
    for (const auto& [name, value] : request.headers) {
        if (name == "Authorization" || name == "User-Agent" || name == "Content-Type" || name == "Platform") {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "User-Agent", "Content-Type", "Platform"}));
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Platform"), "open_platform");
    EXPECT_EQ(request.header("User-Agent"), storages::api123::api123_user_agent());
}

TEST_F(Request123Test, RateLimitWaitsDoubleAndTheSixthFails) {
    script("/busy", {code(429)});
    auto reply = get("/busy");
    ASSERT_FALSE(reply);
    EXPECT_EQ(std::get<CloudApiErrorInfo>(reply.error().payload()).code, "429");
    // One first request and one after each of five waits make six. The waits add up to 31 s, and
    // the sixth 429 is returned without another wait.
    ASSERT_EQ(times_.size(), 6u);
    const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s};
    for (std::size_t i = 1; i < times_.size(); ++i) {
        // The clock moves only while the request core waits, to the end
        // of its wait: the time between two requests is the wait itself.
        EXPECT_EQ(times_[i] - times_[i - 1], expected[i - 1]) << i;
    }
}

TEST_F(Request123Test, UnauthorizedRefreshesThenContinuesTheSameBackoff) {
    relay_gives("tok2");
    script("/mixed", {code(429), code(401), code(429), code(0)});
    ASSERT_TRUE(get("/mixed"));
    ASSERT_EQ(times_.size(), 4u);
    // 1 s, no wait after the 401, then 2 s: the delay was not reset.
    EXPECT_EQ(times_[1] - times_[0], 1s);
    EXPECT_EQ(times_[2] - times_[1], 0s);
    EXPECT_EQ(times_[3] - times_[2], 2s);
    EXPECT_EQ(server_.requests("GET", "/mixed").back().header("Authorization"), "Bearer tok2");
    EXPECT_EQ(api_->token_record().refresh_token, "ref2");
    // The relay path ends in the refresh token held before the call, and a single request shows
    // that the two 429 replies caused no refresh.
    EXPECT_EQ(server_.requests("GET", "/relay/access_token_pan123/refresh_token/ref").size(), 1u);
}

TEST_F(Request123Test, AtMostThreeForcedRefreshesPerCall) {
    relay_gives("tok2");
    script("/never", {code(401)});
    auto reply = get("/never");
    ASSERT_FALSE(reply);
    EXPECT_EQ(std::get<CloudApiErrorInfo>(reply.error().payload()).code, "401");
    // The first request and one after each of three refreshes make four. The relay keeps handing
    // out tokens, so it is the limit that ends the loop, and the fourth 401 becomes the error.
    EXPECT_EQ(server_.requests("GET", "/never").size(), 4u);
}

TEST_F(Request123Test, TokenDueWithinTenSecondsIsRenewed) {
    relay_gives("fresh");
    server_.on("GET", "/x", code(0));
    // These two records sit on either side of the limit: with 11 s left the old token is still
    // sent, with 10 s left it is renewed first.
    api_->set_token_record({"tok", "ref", now() + 11});
    ASSERT_TRUE(get("/x"));
    EXPECT_EQ(server_.requests("GET", "/x").back().header("Authorization"), "Bearer tok");
    api_->set_token_record({"tok", "ref", now() + 10});
    ASSERT_TRUE(get("/x"));
    EXPECT_EQ(server_.requests("GET", "/x").back().header("Authorization"), "Bearer fresh");
    // The relay's expires_in of 100 is a duration, and the record stores it as a point in time.
    EXPECT_EQ(api_->token_record().expires, now() + 100);
}

TEST_F(Request123Test, RelayFailuresAndTheTokenAsOneSegment) {
    server_.on("GET", "/relay/*", FakeResponse::text(401, "bad"));
    server_.on("GET", "/x", code(0));
    // An expiry of 0 is long past, so the relay is asked before /x. The token contains characters
    // that would split a URL path or start a query.
    api_->set_token_record({"tok", "a/b?c=d", 0});
    auto reply = get("/x");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(reply.error().message(), "refresh_token error: status: 401 Unauthorized content: bad");
    // The slash, question mark and equals sign arrive as %2F, %3F and %3D, which keeps the token
    // one path segment.
    EXPECT_EQ(server_.requests("GET", "/relay/access_token_pan123/refresh_token/a%2Fb%3Fc%3Dd").size(), 1u);
    // A failed refresh ends the call: the request itself is not sent with the old token, and the
    // record stays as it was.
    EXPECT_TRUE(server_.requests("GET", "/x").empty());
    EXPECT_EQ(api_->token_record().access_token, "tok");

    // A relay that echoes the token does not bring it into the message.
    server_.on("GET", "/relay/*", FakeResponse::text(400, "unknown token a/b?c=d"));
    auto echoed = get("/x");
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().message(), "refresh_token error: status: 400 Bad Request content: unknown token <redacted>");

    // The refresh token and the lifetime are absent, so a 200 status alone does not make the reply
    // usable.
    server_.on("GET", "/relay/*", FakeResponse::json(200, {{"access_token", "t"}}));
    auto unreadable = get("/x");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ErrorKind::InvalidJsonString);
}

TEST(Cloud123Endpoints, TheOpenPlatformIsTheBuiltInBase) {
    // The variable overrides the built-in address, so the comparison holds only where it is unset.
    if (std::getenv("CLOUD123_API_SERVER_URL")) GTEST_SKIP() << "CLOUD123_API_SERVER_URL replaces the base here";
    EXPECT_EQ(storages::api123::default_cloud123_endpoints().api_base, "https://open-api.123pan.com");
}

TEST_F(Request123Test, UnsetAddressesFailAtOnce) {
    auto no_api = Cloud123API::create({"t", "r", now() + 3600}, "1", storages::api123::Cloud123Endpoints{"", server_.url("/relay")});
    storages::api123::DataCheck any = [](const OrderedJson&) { return true; };
    // The path is relative here, unlike the full addresses in get(), so it needs the base that
    // this account lacks. Its token has an hour left, so the relay plays no part in the failure.
    auto reply = run_advancing(clock_, storages::api123::request_123_raw(*no_api, HttpMethod::Get, "/api/v1/user/info", {},
                                                            std::nullopt, any));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "CLOUD123_API_SERVER_URL is not set");

    // The reverse case: the base is set, the relay is not, and an expiry of 0 makes a refresh
    // necessary.
    auto no_relay = Cloud123API::create({"t", "r", 0}, "1", storages::api123::Cloud123Endpoints{server_.base_url(), ""});
    auto token = run_advancing(clock_, storages::api123::refresh_123_token_via_relay(*no_relay, false));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "TOKEN_RELAY_URL is not set");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Request123Test, CreateFileRequestsAreMeteredEveryAttempt) {
    relay_gives("tok2");
    script("/upload/v1/file/create", {code(401), code(429), code(0)});
    // These two paths differ from the metered one by one more letter and by a capital F. Neither
    // may raise the count, so the path is matched whole and with its case.
    server_.on("GET", "/upload/v1/file/created", code(0));
    server_.on("GET", "/upload/v1/File/create", code(0));
    // A window that never closes keeps the count through the waits, and a
    // limit this high never holds a request back.
    set_throttler_limits(api_->create_file_throttler(), 1e12, 1000000);
    const std::uint64_t before = api_->create_file_throttler().fields().byte_count;
    ASSERT_TRUE(get("/upload/v1/file/create"));
    // The replies 401, 429 and 0 take three attempts, and each adds one to the count. Counting
    // once per call would give 1.
    EXPECT_EQ(api_->create_file_throttler().fields().byte_count - before, 3u);
    ASSERT_TRUE(get("/upload/v1/file/created"));
    ASSERT_TRUE(get("/upload/v1/File/create"));
    EXPECT_EQ(api_->create_file_throttler().fields().byte_count - before, 3u);
}

}  // namespace
}  // namespace cloudapi::testing
