// A webhook's secrets (a token in its address, a refused Authorization
// value) stay out of the failure lines, which still name the address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "storage/storage_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/planted_secrets.hpp"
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

namespace fs = std::filesystem;
using namespace cloudapi;
using namespace cloudapi::webhooks;
using cloudapi::testing::FakeHttpServer;
using cloudapi::testing::FakeResponse;

// Leaves the body and headers unset; the test adds a header itself where it needs one.
WebhookEvent hook_event(std::string url, bool is_post = true) {
    WebhookEvent event;
    event.event_category = "file";
    event.event_name = "notify";
    event.url = std::move(url);
    event.is_post = is_post;
    return event;
}

TEST(WebhookSecretsTest, FailureLinesShowNoTokens) {
    // Switched on before any event is queued, because the checks at the end read the failure lines
    // back as text.
    cloudapi::testing::enable_file_logging();
    FakeHttpServer server;
    server.on("POST", "/hook", FakeResponse::empty(500));
    server.on("GET", "/last", FakeResponse::empty(200));

    // The process id keeps test processes running at the same time out of each other's directory.
    // Removing it first clears what an earlier process with the same id left behind, and does
    // nothing if the path is absent.
    const fs::path home = fs::temp_directory_path() / ("webhook-secrets-" + std::to_string(::getpid()));
    fs::remove_all(home);
    // The sender task keeps the manager for the rest of the run.
    auto* manager = new WebhookManager(home);
    auto receiver = manager->take_receiver();
    ASSERT_TRUE(receiver);
    main_runtime().spawn(run_webhook_sender(*manager, std::move(*receiver)));

    ASSERT_TRUE(manager->enqueue(hook_event(server.url("/hook?token=PLANTED-ACCESS-TOKEN"))));
    auto refused_value = hook_event(server.url("/hook"));
    // The CR LF would end the Authorization line and start a second header, so this value must be
    // refused. The token sits in front of the break, where an error message quoting the value
    // would expose it.
    refused_value.headers = {{"Authorization", "PLANTED-ACCESS-TOKEN\r\nInjected: yes"}};
    ASSERT_TRUE(manager->enqueue(refused_value));
    ASSERT_TRUE(manager->enqueue(hook_event(server.url("/last"), false)));
    // Polls for up to 400 * 25 ms = 10 s, so a stuck sender fails the assertion below instead of
    // hanging the run.
    for (int i = 0; i < 400 && server.requests("GET", "/last").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(server.requests("GET", "/last").size(), 1u);
    block_on(wait_webhook_queue(*manager));

    const std::string logged = cloudapi::testing::logged_text();
    EXPECT_EQ(cloudapi::testing::planted_secrets_in(logged), std::vector<std::string>{});
    // The text " failed" must follow "/hook" directly, so a line that kept "?token=..." would not
    // match.
    EXPECT_NE(logged.find("Webhook " + server.url("/hook") + " failed with status code 500"), std::string::npos);
    EXPECT_NE(logged.find("invalid header value <redacted>"), std::string::npos);
    fs::remove_all(home);
}

}  // namespace
