// Which engine runs a request: the first one while it is free, so that
// requests one after another find the connection the previous one left;
// another one for a transfer that starts while the first is busy; and
// every way a transfer ends gives its place back.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_client/engine.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::Engine;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::run;

Request get_request(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Whether the first engine is the one least busy, within 30 s (at once on
// an idle machine).
bool first_engine_becomes_free() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        Engine& engine = Engine::least_busy();
        const bool first = engine.index() == 0;
        engine.unclaim();
        if (first) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Engines, EveryEndOfATransferGivesItsPlaceBack) {
    if (Engine::count() < 2) GTEST_SKIP() << "this machine runs one engine";
    FakeHttpServer server;
    server.on("GET", "/ok", FakeResponse::text(200, "fine"));
    server.on("GET", "/big", FakeResponse::text(200, std::string(64 << 20, 'x')));
    auto client = Client::create(ClientOptions{});

    auto whole = run([&]() -> Task<Result<std::string>> {
        auto response = co_await client->send(get_request(server.url("/ok")));
        if (!response) co_return fail(std::move(response.error()));
        co_return co_await response->bytes();
    }());
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(*whole, "fine");
    // Nothing listens on port 1.
    EXPECT_FALSE(run(client->send(get_request("http://127.0.0.1:1/"))));
    {
        // A reply dropped before its body was read aborts its transfer.
        auto dropped = run(client->send(get_request(server.url("/big"))));
        ASSERT_TRUE(dropped) << dropped.error().display();
    }
    EXPECT_TRUE(first_engine_becomes_free());

    // While the first engine has a transfer, the next goes to another.
    Engine& first = Engine::least_busy();
    Engine& second = Engine::least_busy();
    EXPECT_EQ(first.index(), 0u);
    EXPECT_NE(second.index(), 0u);
    first.unclaim();
    second.unclaim();
}

// The other engines are started by the first one, so that no request
// waits for a thread to be made: they are all there before a second
// request needs one.
TEST(Engines, TheFirstEngineStartsTheOthers) {
    if (Engine::count() < 2) GTEST_SKIP() << "this machine runs one engine";
    run(Engine::instance().wait_ready());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < deadline) {
        all = true;
        for (std::size_t i = 0; i < Engine::count(); ++i) all = all && Engine::started(i) != nullptr;
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(all);
}

TEST(Engines, TransfersAtOnceRunOnSeveralEnginesAndAllComplete) {
    FakeHttpServer server;
    const std::string body(1 << 20, 'y');
    server.on("GET", "/slow", FakeResponse::text(200, body).with_delay(std::chrono::milliseconds(200)));
    auto client = Client::create(ClientOptions{});
    auto fetch = [&]() -> Task<Result<std::string>> {
        auto response = co_await client->send(get_request(server.url("/slow")));
        if (!response) co_return fail(std::move(response.error()));
        co_return co_await response->bytes();
    };
    std::vector<std::future<Result<std::string>>> replies;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(std::async(std::launch::async, [&] { return run(fetch()); }));
    }
    for (auto& reply : replies) {
        auto got = reply.get();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, body);
    }
    EXPECT_TRUE(first_engine_becomes_free());
}

}  // namespace
}  // namespace cloudapi
