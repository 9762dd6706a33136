// The folder path lookup against a fake listing host.
#include <gtest/gtest.h>

#include "storages/api115/list_files.hpp"
#include "storages/api115/request.hpp"
#include "api115/web115_fixture.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;
using cloudapi::http_client::get_http_client;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Throttler;
using cloudapi::kit::block_on;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using storages::api115::list_files_115;

// Points the listing address at a fake server and registers the account under "/115", because the
// lookup finds the account's folder through the registry by storage name and user id. The listing
// member must stay declared before host, which reads its address.
class ListFiles115 : public ::testing::Test {
protected:
    ListFiles115() : host(DeploymentUrl::Cloud115Natsort, listing.base_url()) {
        cloud_api_registry().insert(api, "/115");
    }
    // The registry outlives this fixture, so the account is taken out again. Otherwise later tests
    // would still find it.
    ~ListFiles115() override { cloud_api_registry().remove("115", api->uid()); }

    // Tests call this several times and rely on the latest answer replacing the one before.
    void answer(FakeResponse response) { listing.on("GET", "/natsort/files.php", std::move(response)); }

    // Holds the four fields a listing reply needs to read as one. Leaving any of them out would
    // send the body to the error envelopes instead.
    static nlohmann::json reply(nlohmann::json path) {
        return {{"count", 1}, {"state", true}, {"error", ""}, {"path", std::move(path)}};
    }

    // The user id is passed apart from the account's own cookies and agent, so a test can ask on
    // behalf of an account that is not registered.
    Result<std::string> lookup(const std::string& id, const std::string& user) {
        return block_on(list_files_115(api->http_client(), api->cookie_string(), api->user_agent(),
                                       api->shared().throttle_for_rest, id, "115", user));
    }
    Result<std::string> lookup(const std::string& id) { return lookup(id, api->uid()); }

    FakeHttpServer listing;
    ScopedDeploymentUrl host;
    std::shared_ptr<storages::api115::Cloud115API> api = web115_account({"a1", "9090_A1_1", "b2", std::nullopt});
};

TEST_F(ListFiles115, ThePathRecordsBelowTheRootExtendTheAccountFolder) {
    // The root record with cid 0 adds nothing to the path. "A" and "B b" are appended to the
    // account folder in the order they come, giving "/115/A/B b". One id is sent as the text "5"
    // and the other as the number 9, and both are accepted.
    answer(FakeResponse::json(
        200, reply({{{"name", "root"}, {"cid", 0}, {"pid", 0}}, {{"name", "A"}, {"cid", "5"}, {"pid", 0}},
                    {{"name", "B b"}, {"cid", 9}, {"pid", "5"}}})));
    auto path = lookup("9");
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, "/115/A/B b");

    const auto requests = listing.requests("GET", "/natsort/files.php");
    ASSERT_EQ(requests.size(), 1u);
    // The query is compared as a whole, so a parameter that is added, lost or changed fails the
    // test. The id asked for travels as cid.
    const FakeFields expected{{"aid", "1"},       {"cid", "9"},       {"o", "All"},          {"asc", "1"},
                              {"show_dir", "1"},  {"code", ""},       {"scid", ""},          {"snap", "0"},
                              {"record_open_time", "1"}, {"count_folders", "1"}, {"natsort", "1"},
                              {"format", "json"}, {"offset", "0"},    {"limit", "1"},        {"type", "All"},
                              {"source", ""},     {"fc_mix", "0"},    {"is_share", ""},      {"suffix", ""},
                              {"custom_order", ""}};
    EXPECT_EQ(requests[0].query, expected);
    EXPECT_EQ(requests[0].header("Cookie"), api->cookie_string());
    EXPECT_EQ(requests[0].header("User-Agent"), api->user_agent());

    // With the root record alone the result is the account folder itself, without a trailing
    // slash.
    answer(FakeResponse::json(200, reply({{{"name", "root"}, {"cid", 0}, {"pid", 0}}})));
    EXPECT_EQ(*lookup("0"), "/115");
}

TEST_F(ListFiles115, EmptyPathsUnknownAccountsAndErrorsFail) {
    const CoreError not_found(ErrorKind::NotFound, "path not found for id 7");
    auto empty = nlohmann::json::array();
    // The body reads as a listing, so the empty path decides the outcome. Neither the false state
    // nor the error text "x" reaches the caller.
    answer(FakeResponse::json(200, {{"count", 0}, {"state", false}, {"error", "x"}, {"path", empty}}));
    EXPECT_EQ(lookup("7").error(), not_found);

    // The path is fine here, but no account is registered for "nobody", so there is no folder to
    // put it under. The caller gets the same error as for an empty path.
    answer(FakeResponse::json(200, reply({{{"name", "A"}, {"cid", 5}, {"pid", 0}}})));
    EXPECT_EQ(lookup("7", "nobody").error(), not_found);

    // A folder named ".." would change the meaning of the joined path, so the record is refused as
    // invalid data.
    answer(FakeResponse::json(200, reply({{{"name", ".."}, {"cid", 5}, {"pid", 0}}})));
    EXPECT_EQ(lookup("7").error().kind(), ErrorKind::InvalidData);

    // Without count and path the body is no listing, and the error envelope supplies the code and
    // the text.
    answer(FakeResponse::json(200, {{"state", false}, {"errno", 990001}, {"error", "login first"}}));
    EXPECT_EQ(lookup("7").error(), CoreError::cloud_api("115", "", "990001", "login first"));

    answer(FakeResponse::text(200, "<html>"));
    EXPECT_EQ(lookup("7").error(), CoreError::cloud_api("115", "", "0", "invalid json string <html>"));

    // Status 405 is reported as 429 with a fixed text, and the body "slow down" is dropped. The
    // 404 below keeps its own status and body.
    answer(FakeResponse::text(405, "slow down"));
    EXPECT_EQ(lookup("7").error(), CoreError::http(429, "too many requests"));

    answer(FakeResponse::text(404, "missing"));
    EXPECT_EQ(lookup("7").error(), CoreError::http(404, "missing"));
}

TEST(Request115, HeaderValuesThatCannotBeSentAreRefusedUnsent) {
    FakeHttpServer server;
    server.on("GET", "/x", FakeResponse::text(200, "ok"));
    auto throttle = std::make_shared<Throttler>(0.0, 1);
    auto client = get_http_client(true, true);
    // A plain request goes through first. It shows that the server and the client work, so the
    // refusals that follow are due to the header values.
    auto sent = block_on(storages::api115::request_with_log_115(client, HttpMethod::Get, server.url("/x"), "CID=1",
                                                           "agent", std::nullopt, std::nullopt, throttle));
    EXPECT_EQ(sent, Result<std::string>("ok"));
    // The CR LF would end the Cookie header and start a second one, "X: y". The agent further down
    // holds a bare line feed, which is refused in the same way.
    auto bad_cookie = block_on(storages::api115::request_with_log_115(client, HttpMethod::Get, server.url("/x"),
                                                                 "CID=1\r\nX: y", "agent", std::nullopt,
                                                                 std::nullopt, throttle));
    EXPECT_EQ(bad_cookie.error().kind(), ErrorKind::InvalidInput);
    auto bad_agent = block_on(storages::api115::request_with_log_115(client, HttpMethod::Get, server.url("/x"), "CID=1",
                                                                "a\nb", std::nullopt, std::nullopt, throttle));
    EXPECT_EQ(bad_agent.error().kind(), ErrorKind::InvalidInput);
    // Counts the first request alone, which proves that the two bad ones failed before anything
    // was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace cloudapi::testing
