// The fake 115 hosts the cloud events talk to (activity list, web and app
// behaviour details, change notices), all on one server that the
// deployment addresses point at, and an event context for the seeded
// account that sends to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/api115/events/event_context.hpp"
#include "api115_events/seeded_cache.hpp"
#include "settings/deployment_urls.hpp"
#include "support/fake_115web.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::get_http_client;
using cloudapi::kit::Throttler;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;

// One entry of an activity's item list. The record id and pick code are derived from `id`, so "50"
// gives "r50" and "pc50", and distinct ids are enough to keep entries apart. One time serves as
// both update and creation time.
inline nlohmann::json life_file(const std::string& id, const std::string& parent, const std::string& name,
                                std::uint64_t update_time, int file_type = 1) {
    return {{"id", "r" + id},      {"type", 1},           {"file_id", id},        {"parent_id", parent},
            {"file_name", name},   {"file_type", file_type}, {"file_size", 3},    {"sha1", "AA"},
            {"pick_code", "pc" + id}, {"update_time", update_time}, {"create_time", update_time}};
}

// Pass a `total` above the item count to make an activity that lists only part of its files;
// without it the activity counts as complete. The day ends in the last digit of `time`, so
// 1700000400 gives "2024-05-00".
inline nlohmann::json life_activity(const std::string& type, std::uint64_t time, nlohmann::json items,
                                    std::optional<std::uint64_t> total = std::nullopt) {
    // Counted before `items` is moved into the reply below.
    const std::uint64_t count = total.value_or(items.size());
    return {{"total", count},         {"update_time", time},     {"source", "web"},
            {"date", "2024-05-0" + std::to_string(time % 10)}, {"behavior_type", type},
            {"items", std::move(items)}, {"relation_id", "rel"}};
}

// The list travels inside a successful reply whose "count" stays 0 however long the list is, so a
// test that needs a refusal writes its own body.
inline std::string life_reply(nlohmann::json list) {
    return nlohmann::json{{"state", true},
                          {"code", 0},
                          {"message", ""},
                          {"data", {{"list", std::move(list)}, {"count", 0}, {"last_data", nullptr}}}}
        .dump();
}

// Fixture that redirects four service addresses to one local server for the length of a test.
// Tests register answers on `server`, run code with a context() and then look at the requests it
// recorded.
class EventServer : public SeededCache {
protected:
    void SetUp() override {
        SeededCache::SetUp();
        cipher = make_cloud115_test_cipher().constants;
        for (auto which : {DeploymentUrl::Cloud115Activity, DeploymentUrl::Cloud115WebApi,
                           DeploymentUrl::Cloud115ProApi, DeploymentUrl::Cloud115Notice}) {
            urls.push_back(std::make_unique<ScopedDeploymentUrl>(which, server.base_url()));
        }
    }

    void TearDown() override {
        // The address overrides are dropped while the server they point at and the seeded base
        // still exist.
        urls.clear();
        SeededCache::TearDown();
    }

    // Each call builds a new context with its own throttlers and its own copy of `cipher`, so
    // changing the fixture's cipher later does not reach a context already handed out.
    // `web_client` chooses between the web and the app form of the detail requests.
    storages::api115::events::EventContext context(bool web_client = true) const {
        storages::api115::events::EventContext c;
        c.uid = kUid;
        c.cookie_string = "CID=c1; UID=7001_A1_x; SEID=5e; KID=k";
        c.web_client = web_client;
        c.client->set(get_http_client(true, true));
        c.cipher = std::make_shared<storages::api115::Cloud115Cipher>(cipher);
        c.user_agent->set("test-agent/1.0");
        c.throttle_for_rest = std::make_shared<Throttler>(0.0, 1);
        c.throttle_for_webapi = std::make_shared<Throttler>(0.0, 1);
        c.throttle_for_proapi = std::make_shared<Throttler>(0.0, 1);
        return c;
    }

    std::vector<FakeRequest> life_requests() const { return server.requests("GET", "/api/1.0/web/1.0/life/life_list"); }
    std::vector<FakeRequest> detail_requests() const { return server.requests("GET", "/behavior/detail"); }

    storages::api115::Cloud115Cipher cipher;
    FakeHttpServer server;
    std::vector<std::unique_ptr<ScopedDeploymentUrl>> urls;
};

}  // namespace cloudapi::testing
