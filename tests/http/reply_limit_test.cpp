// Replies read by the shared logged sender: a full 115 open listing page
// reads, a reply over the cap is refused rather than parsed in part, and a
// refused reply's body reaches the error only as a redacted excerpt.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client/redact.hpp"
#include "http_test_support.hpp"
#include "http_client/request_with_log.hpp"
#include "support/fake_115open_platform.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::http_client::HttpMethod;
using cloudapi::http_client::get_http_client;
using cloudapi::http_client::kReplyBodyLimit;
using cloudapi::http_client::request_with_log;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::HttpErrorInfo;
using cloudapi::kit::Result;
using cloudapi::kit::main_runtime;

namespace {

using testing::Fake115OpenPlatform;
using testing::FakeHttpServer;
using testing::FakeResponse;

class ReplyLimitTest : public ::testing::Test {
protected:
    ReplyLimitTest() { testing::log_everything_to_file(); }

    Result<std::string> get(const std::string& path) {
        auto task = request_with_log(get_http_client(true, true), HttpMethod::Get, server_.url(path), std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr);
        return boost::asio::co_spawn(main_runtime().executor(), std::move(task), boost::asio::use_future).get();
    }

    FakeHttpServer server_;
};

TEST_F(ReplyLimitTest, AFullListingPageReads) {
    nlohmann::json data = nlohmann::json::array();
    for (int i = 0; i < 1150; ++i) {
        data.push_back(Fake115OpenPlatform::item(std::to_string(100000 + i), "file name " + std::to_string(i) + ".bin",
                                                 false, 1024 * i));
    }
    server_.on("GET", "/limit/page", FakeResponse::json(200, {{"data", data}, {"count", 1150}, {"state", true}}));
    auto page = get("/limit/page");
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(nlohmann::json::parse(*page).at("data").size(), 1150u);
}

TEST_F(ReplyLimitTest, AReplyOverTheCapIsAnError) {
    server_.on("GET", "/limit/huge", FakeResponse::text(200, std::string(kReplyBodyLimit + 1, 'x')));
    auto huge = get("/limit/huge");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), ErrorKind::TooLarge);

    server_.on("GET", "/limit/exact", FakeResponse::text(200, std::string(kReplyBodyLimit, 'x')));
    auto exact = get("/limit/exact");
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), kReplyBodyLimit);
}

TEST_F(ReplyLimitTest, ARefusalCarriesARedactedExcerpt) {
    const std::string body =
        R"({"errorCode":"E-401","access_token":"refused-token",")" + std::string(10000, 'p') + R"(":1})";
    server_.on("GET", "/limit/refused", FakeResponse::text(403, body));
    auto refused = get("/limit/refused");
    ASSERT_FALSE(refused);
    const auto& info = std::get<HttpErrorInfo>(refused.error().payload());
    EXPECT_EQ(info.message, http_client::reply_excerpt(body));
    EXPECT_EQ(info.message.find("refused-token"), std::string::npos);
    EXPECT_NE(info.message.find("E-401"), std::string::npos);
    EXPECT_LT(info.message.size(), 2 * http_client::kReplyExcerptLimit);
}

}  // namespace
}  // namespace cloudapi
