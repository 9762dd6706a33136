// Logged requests: attempts and waits by status, what is returned, what the
// log shows (and never shows). Waits run on a manual clock that the test
// moves in 100 ms steps, so a 25 s retry schedule takes no time.
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "http_client/request_with_log.hpp"
#include "support/advancing_run.hpp"
#include "support/fake_http_server.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::http_client::FormFields;
using cloudapi::http_client::HttpClient;
using cloudapi::http_client::HttpHeaders;
using cloudapi::http_client::HttpMethod;
using cloudapi::http_client::get_http_client;
using cloudapi::http_client::request_with_log;
using cloudapi::kit::Clock;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::Throttler;

namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

class RequestWithLogTest : public ::testing::Test {
protected:
    RequestWithLogTest() { testing::log_everything_to_file(); }

    // Runs the task on the runtime under the manual clock (see run_advancing).
    template <class T>
    T run(Task<T> task) {
        return testing::run_advancing(clock_, std::move(task));
    }

    // The server answers `path` with the given statuses in turn (the last
    // one for ever after) and notes when each request came.
    void script(const std::string& path, std::vector<FakeResponse> replies) {
        server_.on("*", path, [this, replies, n = std::size_t{0}](const FakeRequest&) mutable {
            times_.push_back(clock_.now());
            return replies[std::min(n++, replies.size() - 1)];
        });
    }

    std::vector<milliseconds> waits() const {
        std::vector<milliseconds> out;
        for (std::size_t i = 1; i < times_.size(); ++i) {
            out.push_back(std::chrono::duration_cast<milliseconds>(times_[i] - times_[i - 1]));
        }
        return out;
    }

    Result<std::string> get(const std::string& path, std::shared_ptr<HttpClient> client = get_http_client(true, true)) {
        return run(request_with_log(std::move(client), HttpMethod::Get, server_.url(path), std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, nullptr));
    }

    ManualClock clock_;
    ScopedClock scoped_{clock_};
    FakeHttpServer server_;
    std::vector<Clock::SteadyTime> times_;
};

TEST_F(RequestWithLogTest, RetriesByStatus) {
    struct Case {
        std::string path;
        std::vector<FakeResponse> replies;
        std::shared_ptr<HttpClient> client;
        std::optional<std::string> body;       // else the HttpError below
        std::uint16_t status;
        std::vector<milliseconds> waits;
    };
    using ms = milliseconds;
    std::vector<Case> cases{
        {"/rwl/ok-empty", {FakeResponse::text(200, "")}, get_http_client(true, true), "", 200, {}},
        {"/rwl/not-found", {FakeResponse::text(404, "no such file")}, get_http_client(true, true), std::nullopt, 404,
         {}},
        {"/rwl/flaky",
         {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"),
          FakeResponse::text(503, "busy"), FakeResponse::text(200, "finally")},
         get_http_client(true, true), "finally", 200, {ms(200), ms(400), ms(800), ms(1600)}},
        {"/rwl/down", {FakeResponse::text(503, "down")}, get_http_client(true, true), std::nullopt, 503,
         {ms(200), ms(400), ms(800), ms(1600), ms(3200), ms(6400), ms(12800)}},
        {"/rwl/moved", {FakeResponse::redirect(302, "/elsewhere")}, get_http_client(false, false), std::nullopt, 302,
         {ms(200), ms(400), ms(800)}},
        {"/rwl/odd", {FakeResponse::text(600, "odd")}, get_http_client(true, true), std::nullopt, 600,
         {ms(200), ms(400), ms(800)}},
    };
    for (auto& c : cases) {
        times_.clear();
        script(c.path, c.replies);
        auto result = get(c.path, c.client);
        if (c.body) {
            ASSERT_TRUE(result) << c.path << ": " << result.error().display();
            EXPECT_EQ(*result, *c.body) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().kind(), ErrorKind::HttpError) << c.path;
            EXPECT_EQ(result.error().http_status(), c.status) << c.path;
        }
        EXPECT_EQ(waits(), c.waits) << c.path;
        EXPECT_EQ(testing::log_lines_with("request " + server_.url(c.path) + " method:Get").size(),
                  c.waits.size() + 1 + (c.body ? 0 : 1))
            << c.path;
    }
}

TEST_F(RequestWithLogTest, LogLinesOfACall) {
    script("/rwl/log/missing", {FakeResponse::text(404, "short body")});
    auto result = get("/rwl/log/missing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::http(404, "short body"));
    auto lines = testing::log_lines_with(server_.url("/rwl/log/missing"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("request " + server_.url("/rwl/log/missing") + " method:Get query: None, data: None"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(", data: None status 404 Not Found, result short body")) << lines[1];
}

TEST_F(RequestWithLogTest, RefusedConnectionFailsAtOnceWithoutWarning) {
    std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/rwl/refused";
    auto result = run(request_with_log(get_http_client(true, true), HttpMethod::Post, url, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, nullptr));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClientError);
    EXPECT_EQ(testing::log_lines_with(url).size(), 1u);
}

TEST_F(RequestWithLogTest, SendsFormOverBodyAndTheBearerToken) {
    script("/rwl/send", {FakeResponse::text(200, "{}")});
    HttpHeaders headers{{"User-Agent", "tavrin-test"}, {"Accept", "application/json"}};
    auto result = run(request_with_log(get_http_client(true, true), HttpMethod::Put, server_.url("/rwl/send"), headers,
                                       FormFields{{"q", "1 2"}}, FormFields{{"a", "x"}, {"b", "y z"}},
                                       std::string("raw body"), std::string("tok-123"), nullptr));
    ASSERT_TRUE(result) << result.error().display();
    auto sent = server_.requests("PUT", "/rwl/send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "a=x&b=y+z");
    EXPECT_EQ(sent[0].target, "/rwl/send?q=1+2");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(sent[0].header("User-Agent"), "tavrin-test");
    EXPECT_EQ(sent[0].header_values("Accept"), std::vector<std::string>{"application/json"});

    script("/rwl/raw", {FakeResponse::text(200, "{}")});
    ASSERT_TRUE(run(request_with_log(get_http_client(true, true), HttpMethod::Post, server_.url("/rwl/raw"),
                                     std::nullopt, std::nullopt, std::nullopt, std::string("raw body"), std::nullopt,
                                     nullptr)));
    EXPECT_EQ(server_.requests("POST", "/rwl/raw").at(0).body, "raw body");
}

TEST_F(RequestWithLogTest, LogsKeepSecretsOut) {
    script("/rwl/secret", {FakeResponse::json(401, {{"error", "bad"}, {"access_token", "leaked-token"}}),
                           FakeResponse::text(400, std::string(10000, 'x'))});
    HttpHeaders headers{{"Cookie", "UID=cookie-value"}};
    std::string url = server_.url("/rwl/secret?sign=1&access_token=url-token");
    auto result = run(request_with_log(get_http_client(true, true), HttpMethod::Post, url, headers,
                                       FormFields{{"refresh_token", "query-token"}},
                                       FormFields{{"user", "bob"}, {"password", "form-password"}},
                                       std::nullopt, std::string("bearer-token"), nullptr));
    ASSERT_FALSE(result);
    auto lines = testing::log_lines_with(server_.url("/rwl/secret"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        for (const char* secret : {"url-token", "query-token", "form-password", "bearer-token", "cookie-value",
                                   "leaked-token"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
        }
        EXPECT_NE(line.find(R"(("user", "bob"))"), std::string::npos) << line;
    }
    // The error carries the body only as a redacted excerpt.
    EXPECT_EQ(result.error().http_status(), 401);
    EXPECT_EQ(result.error().display().find("leaked-token"), std::string::npos) << result.error().display();

    auto long_body = run(request_with_log(get_http_client(true, true), HttpMethod::Get, server_.url("/rwl/secret"),
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          nullptr));
    ASSERT_FALSE(long_body);
    EXPECT_EQ(long_body.error().http_status(), 400);
    auto cut = testing::log_lines_with("status 400 Bad Request");
    ASSERT_FALSE(cut.empty());
    EXPECT_NE(cut.back().find("... (10000 bytes in all)"), std::string::npos);
    EXPECT_LT(cut.back().size(), 4000u);
}

TEST_F(RequestWithLogTest, ThrottlerIsChargedOncePerAttempt) {
    script("/rwl/throttled", {FakeResponse::text(500, "e"), FakeResponse::text(500, "e"), FakeResponse::text(500, "e"),
                              FakeResponse::text(200, "ok")});
    // A window longer than the test: every unit stays counted.
    auto throttler = std::make_shared<Throttler>(0.0, 3600);
    auto result = run(request_with_log(get_http_client(true, true), HttpMethod::Get, server_.url("/rwl/throttled"),
                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, throttler));
    ASSERT_TRUE(result);
    EXPECT_EQ(throttler->fields().byte_count, 4u);
}

}  // namespace
}  // namespace cloudapi
