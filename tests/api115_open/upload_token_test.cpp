// The object-store token of 115 open uploads: reused while 30 minutes of
// it remain, fetched once for callers that ask at the same time, and a
// failed fetch fails the call but leaves the token it would have replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "storages/api115_open/upload.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;

namespace {

using namespace std::chrono_literals;
using storages::api115_open::UploadToken;

// Each test gets its own account without a token, then serves tokens of a chosen lifetime and
// counts how often they are fetched.
class Open115UploadToken : public Open115Test {
protected:
    void SetUp() override {
        Open115Test::SetUp();
        account = make_api();
    }

    // Tokens valid for `valid_for` seconds from the moment they are asked for.
    void serve(std::int64_t valid_for, std::chrono::milliseconds delay = 0ms) {
        // The lifetime is also written into the security token, as in "st-3600", so a test can
        // tell which serve() call a token came from.
        platform.api().on("GET", "/open/upload/get_token", [valid_for, delay](const FakeRequest&) {
            return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                               {{"endpoint", "http://127.0.0.1:9"}, {"AccessKeySecret", "secret"},
                                                {"SecurityToken", "st-" + std::to_string(valid_for)},
                                                {"Expiration", expiring_in(valid_for)}, {"AccessKeyId", "key"}}))
                .with_delay(delay);
        });
    }
    std::size_t fetches() { return platform.api().requests("GET", "/open/upload/get_token").size(); }
    Result<UploadToken> token() { return *drive(storages::api115_open::get_upload_token(*account)).outcome; }

    std::shared_ptr<storages::api115_open::Cloud115OpenAPI> account;
};

TEST_F(Open115UploadToken, ReusedWhileThirtyMinutesRemain) {
    struct Case {
        std::int64_t valid_for;
        std::chrono::seconds later;
        std::size_t fetches;
    };
    // The limit is 1800 seconds. A token with 1801 left is reused and one with 1799 left is
    // fetched again, whether it was issued that short or the clock moved: 3600 - 1799 leaves 1801,
    // and 3600 - 1801 leaves 1799.
    for (const Case c : {Case{3600, 0s, 1}, Case{1801, 0s, 1}, Case{1799, 0s, 2}, Case{3600, 1799s, 1},
                         Case{3600, 1801s, 2}}) {
        SCOPED_TRACE(c.valid_for);
        account = make_api();
        platform.api().clear_requests();
        serve(c.valid_for);
        ASSERT_TRUE(token());
        manual.advance(c.later);
        ASSERT_TRUE(token());
        EXPECT_EQ(fetches(), c.fetches) << c.later.count();
    }
}

TEST_F(Open115UploadToken, CallersAtOnceShareOneFetch) {
    // The delay keeps the first fetch open while the other callers ask. With an instant reply they
    // could simply find a stored token, and the test would prove less.
    serve(3600, 300ms);
    // The account is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, while captures would live only as long as the lambda object.
    auto callers = [](std::shared_ptr<storages::api115_open::Cloud115OpenAPI> storage) -> Task<int> {
        std::vector<TaskHandle<Result<UploadToken>>> handles;
        // All four are started before the first join; joining each in turn would run them one
        // after another.
        for (int i = 0; i < 4; ++i) handles.push_back(spawn_task(main_runtime(), storages::api115_open::get_upload_token(*storage)));
        int tokens = 0;
        for (auto& handle : handles) {
            auto outcome = co_await handle.join();
            // Adds one only if the task was joined and its fetch succeeded.
            tokens += outcome && *outcome;
        }
        co_return tokens;
    };
    EXPECT_EQ(*drive(callers(account)).outcome, 4);
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(Open115UploadToken, AFailedFetchFailsTheCallAndKeepsTheToken) {
    // Still valid, but too close to its end to be handed out again.
    serve(1700);
    ASSERT_TRUE(token());
    // Reads the stored token directly, since asking through token() would start a new fetch.
    const auto kept = account->shared().upload_token.get();
    ASSERT_TRUE(kept);
    platform.api().on("GET", "/open/upload/get_token",
                      FakeResponse::json(200, Fake115OpenPlatform::refusal(99, "no token now")));
    EXPECT_FALSE(token());
    const auto still = account->shared().upload_token.get();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->security_token, kept->security_token);
    EXPECT_EQ(still->expiration, kept->expiration);
    // The refusal must not stick: the next call fetches again, and its token replaces the one that
    // was kept.
    serve(3600);
    auto next = token();
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->security_token, "st-3600");
}

}  // namespace
}  // namespace cloudapi::testing
