// The webhook sender against a local fake server: requests go out one after
// the other as configured, failures are dropped without a retry and never
// stop the requests behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/fake_http_server.hpp"
#include "kit/runtime.hpp"
#include "webhooks/webhook_manager.hpp"
#include "webhooks/webhook_sender.hpp"

namespace {

using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::webhooks::WebhookEvent;
using cloudapi::webhooks::WebhookManager;
using cloudapi::webhooks::run_webhook_sender;
using cloudapi::webhooks::wait_webhook_queue;
using cloudapi::webhooks::webhook_global_variables;

namespace fs = std::filesystem;
using namespace cloudapi;
using namespace cloudapi::webhooks;
using cloudapi::testing::FakeHttpServer;
using cloudapi::testing::FakeRequest;
using cloudapi::testing::FakeResponse;

std::string header_of(const FakeRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) return value;
    }
    return "<none>";
}

// The data list holds one item, and "action" exists only inside it, not beside event_category and
// event_name. The text and JSON checks both depend on that nesting.
WebhookEvent event_to(std::string url, std::string body, bool is_post = true) {
    WebhookEvent event;
    event.event_category = "file";
    event.event_name = "notify";
    event.url = std::move(url);
    event.body = std::move(body);
    event.is_post = is_post;
    event.data = {{{"action", "create"}, {"is_dir", "false"}, {"source_file", "/a"}, {"destination_file", ""}}};
    return event;
}

TEST(WebhookSenderTest, RequestsInOrderFailuresDroppedNotRetried) {
    FakeHttpServer server;
    server.on("POST", "/fail", FakeResponse::empty(500));
    server.on("POST", "/text", FakeResponse::empty(204));
    server.on("POST", "/json", FakeResponse::empty(200));
    server.on("GET", "/get", FakeResponse::empty(200));
    server.on("POST", "/bad-header", FakeResponse::empty(200));

    const fs::path home = fs::temp_directory_path() / ("webhook-sender-" + std::to_string(::getpid()));
    fs::remove_all(home);
    // The sender task keeps the manager for the rest of the run.
    auto* manager = new WebhookManager(home);
    auto receiver = manager->take_receiver();
    ASSERT_TRUE(receiver);
    main_runtime().spawn(run_webhook_sender(*manager, std::move(*receiver)));

    auto bad_header = event_to(server.url("/bad-header"), "");
    bad_header.headers = {{"x-split", "a\r\nInjected: yes"}};
    ASSERT_TRUE(manager->enqueue(bad_header));
    auto bad_name = event_to(server.url("/bad-header"), "");
    // A space is not allowed in a header name. Both malformed events target a path the server
    // would answer with 200, so its empty request list shows that they were dropped before
    // sending.
    bad_name.headers = {{"bad name", "v"}};
    ASSERT_TRUE(manager->enqueue(bad_name));
    ASSERT_TRUE(manager->enqueue(event_to(server.url("/fail"), "{}")));
    // No check looks at this event itself; it only must not keep the ones behind it from arriving.
    ASSERT_TRUE(manager->enqueue(event_to("{base_url}/nowhere", "")));
    ASSERT_TRUE(manager->enqueue(event_to(server.url("/text"), "dev={device_name} at {event_time} {action}")));
    // The zeros mark the fields to be filled in by key, while "z" matches nothing in the event and
    // has to survive unchanged.
    auto json = event_to(server.url("/json?c={event_category}"), R"({"z":1,"event_name":0,"data":[{"action":0}]})");
    json.headers = {{"content-type", "application/json"}};
    ASSERT_TRUE(manager->enqueue(json));
    ASSERT_TRUE(manager->enqueue(event_to(server.url("/get"), "not sent", false)));

    // The GET is the last request: once it is in, every other one is done.
    for (int i = 0; i < 400 && server.requests("GET", "/get").empty(); ++i) {
        // At 25 ms a turn the loop gives up after about 10 s, and the size check below then
        // reports the missing GET.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(server.requests("GET", "/get").size(), 1u);
    // The event was queued with the body "not sent", which a GET must leave out.
    EXPECT_EQ(server.requests("GET", "/get").front().body, "");

    EXPECT_TRUE(server.requests("POST", "/bad-header").empty());
    EXPECT_EQ(server.requests("POST", "/fail").size(), 1u);  // never sent again

    const auto text = server.requests("POST", "/text");
    ASSERT_EQ(text.size(), 1u);
    // Read from the sender's own variables, so the expected text holds on whatever machine runs
    // the test.
    const std::string device = webhook_global_variables().at("device_name");
    ASSERT_TRUE(text.front().body.starts_with("dev=" + device + " at ")) << text.front().body;
    // The time in the middle varies, so only the two ends are compared. {action} stays as written
    // in a text body, since its value belongs to an item of data and not to the event itself.
    EXPECT_TRUE(text.front().body.ends_with(" {action}")) << text.front().body;

    const auto sent = server.requests("POST", "/json");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().target, "/json?c=file");
    // Traced from the template: event_name 0 becomes "notify", the action 0 inside data becomes
    // "create", and z keeps its 1. The other fields of the data item are not added, and the keys
    // come out in alphabetical order, which moves z from first to last.
    EXPECT_EQ(sent.front().body,
              R"({"data":[{"action":"create"}],"event_name":"notify","z":1})");
    EXPECT_EQ(header_of(sent.front(), "content-type"), "application/json");

    // The server can have recorded the GET before the sender has finished with its reply, so the
    // pending count is read, and the directory removed, only after this wait.
    block_on(wait_webhook_queue(*manager));
    EXPECT_EQ(manager->pending(), 0u);
    fs::remove_all(home);
}

}  // namespace
