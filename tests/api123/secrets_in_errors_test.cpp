// 123pan replies that do not read and carry secrets (a relay's new tokens,
// an envelope's presigned addresses): the error texts, the API statuses and
// the log lines quote them without the secrets and with the error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api123/request.hpp"
#include "api123_test_support.hpp"
#include "grpc_server/error_status.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/planted_secrets.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;
using cloudapi::kit::ManualClock;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::ScopedClock;

namespace {

using storages::api123::Cloud123API;
using storages::Cloud123LoginInfo;

class Secrets123Test : public ::testing::Test {
protected:
    // Logging is switched on before the test body runs, so the lines written for its requests are
    // there for logged_text() at the end.
    Secrets123Test() { enable_file_logging(); }

    ManualClock clock_;
    ScopedClock scoped_{clock_};
    FakeHttpServer server_;
    std::shared_ptr<Cloud123API> api_ = Cloud123API::create(
        Cloud123LoginInfo{"tok", "ref", storages::current_unix_seconds() + 3600}, "42",
        storages::api123::Cloud123Endpoints{server_.base_url(), server_.url("/relay")});
};

TEST_F(Secrets123Test, UnreadableRepliesAreQuotedWithoutTheirSecrets) {
    // token_due chooses which reply is at fault: the relay's when the token must be renewed first,
    // otherwise the envelope from /x. code is the text that must survive in the error.
    struct Case {
        const char* name;
        bool token_due;
        FakeResponse relay;
        FakeResponse reply;
        std::string code;
    };
    // The secrets stand under differently spelled keys, such as access_token and accessToken, and
    // inside the query of an address. The third envelope has code 0 and is refused only by the
    // data check, so its own errcode must still be quoted.
    const std::vector<Case> cases{
        {"relay 2xx of another shape", true,
         FakeResponse::json(200, {{"errorCode", "RELAY-4"},
                                  {"access_token", "PLANTED-ACCESS-TOKEN"},
                                  {"refreshToken", "PLANTED-REFRESH-TOKEN"}}),
         FakeResponse::json(200, {{"code", 0}, {"message", "ok"}}), "RELAY-4"},
        {"relay refusal", true,
         FakeResponse::json(403, {{"statusCode", "RELAY-5"}, {"accessToken", "PLANTED-ACCESS-TOKEN"}}),
         FakeResponse::json(200, {{"code", 0}, {"message", "ok"}}), "RELAY-5"},
        {"envelope whose data fails its check", false, FakeResponse::text(500, "unused"),
         FakeResponse::json(200, {{"code", 0},
                                  {"message", "ok"},
                                  {"errcode", "ENV-2"},
                                  {"data",
                                   {{"presignedURL", "https://s.example/x?Signature=PLANTED-SIGNATURE"
                                                     "&x-oss-security-token=PLANTED-STS-TOKEN"
                                                     "&OSSAccessKeyId=PLANTED-KEY-ID"}}}}),
         "ENV-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An expiry of 0 forces the refresh and one an hour ahead avoids it. The record is set
        // anew in each round so that no case depends on the one before.
        api_->set_token_record({"tok", "ref", c.token_due ? 0 : storages::current_unix_seconds() + 3600});
        server_.on("GET", "/relay/*", c.relay);
        server_.on("GET", "/x", c.reply);
        // This check decides only the envelope case; the relay cases fail before /x is asked.
        storages::api123::DataCheck refuse = [](const OrderedJson&) { return false; };
        auto reply = run_advancing(clock_, storages::api123::request_123_raw(*api_, HttpMethod::Get, server_.url("/x"), {},
                                                                std::nullopt, std::move(refuse)));
        ASSERT_FALSE(reply);
        const std::string status = grpc_server::error_to_status(reply.error()).message;
        // The same error is read in three forms, since each one is built separately and could
        // quote the reply in its own way.
        for (const std::string& text : {reply.error().display(), reply.error().diagnostic(), status}) {
            EXPECT_EQ(planted_secrets_in(text), std::vector<std::string>{}) << text;
            // Dropping the whole reply would also pass the check above, so the code must still be
            // found in the text.
            EXPECT_NE(text.find(c.code), std::string::npos) << text;
        }
    }
    // Checked once after the loop, because the log gathers the lines of all cases.
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cloudapi::testing
