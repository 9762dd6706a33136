// The access token: margins, renewals through the relay, refresh-token
// rotation, concurrent callers and relay failures.
#include <gtest/gtest.h>

#include <vector>

#include "aliyun_test_support.hpp"
#include "storages/login_records.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::current_runtime;
using cloudapi::kit::spawn_task;

namespace {

using storages::AliyunDriveLoginInfo;
using storages::aliyundrive_open::AliyunDriveOpenAPI;

class AliyunToken : public AliyunTest {
protected:
    // Counts renewals by refresh token and exchanges of an authorization code alike, since the
    // last clear_requests().
    std::size_t relay_calls() {
        std::size_t n = 0;
        for (const auto& r : fake_.server().requests()) n += r.path.starts_with("/access_token/") ? 1 : 0;
        return n;
    }
};

TEST_F(AliyunToken, Margins) {
    struct Case {
        std::int64_t expires_in;
        bool renews;
    };
    // A token is renewed once 10 seconds or less remain: 11 is kept and 10 is renewed. Zero and
    // negative lifetimes count as expired and are not errors.
    for (const auto& c : std::vector<Case>{{11, false}, {10, true}, {0, true}, {-30, true}}) {
        fake_.server().clear_requests();
        fake_.accept_access_token("at-0");
        auto storage = AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", c.expires_in, fake_.endpoints());
        ASSERT_TRUE(run(storage->ensure_access_token())) << c.expires_in;
        EXPECT_EQ(relay_calls(), c.renews ? 1u : 0u) << c.expires_in;
        // Compares two booleans, so the token has to change exactly in the cases that renew.
        EXPECT_EQ(storage->current_access_token() != "at-0", c.renews) << c.expires_in;
    }
}

TEST_F(AliyunToken, RenewalKeepsTheRefreshTokenWhileItIsValid) {
    // An empty access token forces the renewal whatever lifetime is given with it.
    auto storage = AliyunDriveOpenAPI::from_tokens("", "rt-0", 7200, fake_.endpoints());
    const auto before = storage->get_login_info();
    ASSERT_TRUE(run(storage->ensure_access_token()));
    const auto after = storage->get_login_info();
    EXPECT_EQ(storage->current_access_token(), "at-1");
    EXPECT_EQ(after.refresh_token, "rt-0");
    // The relay handed back the same refresh token, so its expiry must not move. Extending it here
    // would hide the day on which it really runs out.
    EXPECT_EQ(after.refresh_token_expires, before.refresh_token_expires);
    // The expiry counts from now with the lifetime the relay reports.
    EXPECT_EQ(after.expires, storages::current_unix_seconds() + fake_.token_lifetime);
    auto sent = fake_.server().requests("GET", "/access_token/refresh_token/rt-0");
    ASSERT_EQ(sent.size(), 1u);
    // The refresh token travels in the path alone.
    EXPECT_TRUE(sent[0].body.empty());
}

TEST_F(AliyunToken, RotatedRefreshTokenIsTakenAtOnce) {
    fake_.rotate_refresh_tokens = true;
    auto storage = AliyunDriveOpenAPI::from_tokens("", "rt-0", 7200, fake_.endpoints());
    ASSERT_TRUE(run(storage->ensure_access_token()));
    // The relay spent rt-0: the account keeps the new one with a fresh mark.
    EXPECT_EQ(storage->get_login_info().refresh_token, "rt-1");
    // 2592000 seconds are 30 * 86400, so the new refresh token is marked as good for 30 days from
    // now.
    EXPECT_EQ(storage->get_login_info().refresh_token_expires, storages::current_unix_seconds() + 2592000);
    // Setting the expiry to 0 makes the access token due again. The rest of the login is copied,
    // so the second renewal has to work with the rotated rt-1.
    storage->set_login_info([&] {
        auto login = storage->get_login_info();
        login.expires = 0;
        return login;
    }());
    ASSERT_TRUE(run(storage->ensure_access_token()));
    EXPECT_EQ(fake_.server().requests("GET", "/access_token/refresh_token/rt-1").size(), 1u);
}

TEST_F(AliyunToken, DueRefreshTokenIsReplaced) {
    // Both times are zero, so the access token and the refresh token are due together.
    AliyunDriveLoginInfo login{"rt-0", "d1", 0, 0};
    auto storage = AliyunDriveOpenAPI::restored("u-100", login, fake_.endpoints());
    EXPECT_FALSE(run(storage->is_login_valid()));
    ASSERT_TRUE(run(storage->ensure_access_token()));
    // The relay does not rotate here, yet the mark moves: a refresh token that was due gets a new
    // 30 days, unlike the still valid one in RenewalKeepsTheRefreshTokenWhileItIsValid.
    EXPECT_EQ(storage->get_login_info().refresh_token_expires, storages::current_unix_seconds() + 2592000);
    EXPECT_EQ(storage->get_login_info().default_drive_id, "d1");
    EXPECT_TRUE(run(storage->is_login_valid()));
}

TEST_F(AliyunToken, ConcurrentCallersRenewOnce) {
    auto storage = AliyunDriveOpenAPI::from_tokens("", "rt-0", 7200, fake_.endpoints());
    // The account is taken by value, so the coroutine frame shares ownership of it until the last
    // call has been joined.
    auto all = [](std::shared_ptr<AliyunDriveOpenAPI> s) -> Task<std::size_t> {
        std::vector<TaskHandle<Result<std::string>>> calls;
        // The ten calls are started before the first join, so they find the token missing
        // together. Awaiting each one inside this loop would run them in turn and prove nothing
        // about shared renewals.
        for (int i = 0; i < 10; ++i) {
            calls.push_back(spawn_task(current_runtime(), s->call_api("/adrive/v1.0/user/getSpaceInfo",
                                                                       HttpMethod::Post, std::nullopt)));
        }
        std::size_t ok = 0;
        for (auto& call : calls) {
            auto outcome = co_await call.join();
            // There are two layers to check: whether the task could be joined, and whether the
            // call it ran succeeded.
            ok += outcome && *outcome ? 1 : 0;
        }
        co_return ok;
    };
    EXPECT_EQ(run(all(storage)), 10u);
    // The callers that came during the renewal waited for its token instead of asking the relay
    // again, which could spend a rotating refresh token twice.
    EXPECT_EQ(relay_calls(), 1u);
    for (const auto& r : fake_.server().requests("POST", "/adrive/v1.0/user/getSpaceInfo")) {
        EXPECT_EQ(r.header("Authorization"), "Bearer at-1");
    }
}

TEST_F(AliyunToken, RelayFailures) {
    struct Case {
        std::vector<FakeResponse> replies;
        std::size_t requests;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({std::vector<FakeResponse>(5, FakeResponse::text(500, "oops")), 5,
                     "PermissionDenied refresh token error, status: 500 Internal Server Error, text: oops"});
    // Just one reply is scripted: a second attempt would get the relay's normal answer and
    // succeed. The failure therefore shows that an unreadable 200 reply is not asked for again.
    cases.push_back({{FakeResponse::json(200, {{"token_type", "Bearer"}, {"access_token", "secret-a"},
                                               {"refresh_token", "secret-r"}})},
                     1, ""});
    // curl sends a request once more on a new connection when a reused one
    // was dropped: the relay sees at least 5.
    cases.push_back({std::vector<FakeResponse>(12, FakeResponse::dropped()), 5,
                     "PermissionDenied refresh token error: "});
    for (auto& c : cases) {
        fake_.server().clear_requests();
        fake_.script("/access_token", c.replies);
        auto storage = AliyunDriveOpenAPI::from_tokens("", "rt-secret/x", 7200, fake_.endpoints());
        auto renewed = run(storage->ensure_access_token());
        ASSERT_FALSE(renewed);
        EXPECT_GE(relay_calls(), c.requests);
        // Five attempts, each sent twice at worst, make ten requests, which the 12 scripted drops
        // cover.
        EXPECT_LE(relay_calls(), 2 * c.requests);
        const std::string text = renewed.error().display();
        // An empty text marks the case that is checked by kind and by the absence of the tokens.
        if (c.error.empty()) {
            // The reply's tokens never reach the error text.
            EXPECT_EQ(renewed.error().kind(), ErrorKind::InvalidJsonString);
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        } else {
            // A prefix is enough, since what follows it for a dropped connection is the
            // transport's own wording.
            EXPECT_TRUE(text.starts_with(c.error)) << text;
        }
        // The refresh token is part of the request path, so an error that quoted the address would
        // reveal it.
        EXPECT_EQ(text.find("rt-secret"), std::string::npos) << text;
        // A failed renewal leaves the account without a token, so the next call tries again.
        EXPECT_EQ(storage->current_access_token(), "");
    }
    // The value goes as one encoded path segment.
    fake_.server().clear_requests();
    auto storage = AliyunDriveOpenAPI::from_tokens("", "a/b c", 7200, fake_.endpoints());
    (void)run(storage->ensure_access_token());
    // Drops scripted in the loop may still be pending, so the renewal's result is ignored; the
    // fake records a request whether or not it answers it.
    ASSERT_FALSE(fake_.server().requests().empty());
    // The slash becomes %2F and the space %20. A raw slash would split the value into two path
    // segments.
    EXPECT_EQ(fake_.server().requests()[0].path, "/access_token/refresh_token/a%2Fb%20c");
}

}  // namespace
}  // namespace cloudapi::testing
