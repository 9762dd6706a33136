// Uploads charge the upload limiter with every byte they send: bodies from
// a file or a stream and the file parts of forms, whichever client sends
// them; bytes held in memory are messages and are not charged. What was
// charged is counted, not timed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "kit/throttler.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::http_client::get_http_client;
using cloudapi::http_client::http_client_pool;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::Throttler;
using cloudapi::kit::throttler_consume;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::run;

std::filesystem::path file_of(std::size_t size) {
    auto path = testing::test_folder("upload-limiter") / ("body-" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << std::string(size, 'f');
    return path;
}

// A stream of `pieces` pieces of `piece` bytes, no size given (chunked).
http_client::StreamBody stream_of(int pieces, std::size_t piece) {
    auto given = std::make_shared<int>(0);
    return http_client::StreamBody{
        [given, pieces, piece]() -> Task<Result<std::optional<std::string>>> {
            if (*given == pieces) co_return std::optional<std::string>();
            ++*given;
            co_return std::optional<std::string>(std::string(piece, 's'));
        },
        std::nullopt};
}

// The charge of the last bytes may end just after the reply came.
std::uint64_t charged_once_settled(const Throttler& limiter, std::uint64_t expected) {
    for (int i = 0; i < 500 && limiter.fields().byte_count < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return limiter.fields().byte_count;
}

struct BodyCase {
    const char* name;
    const char* method;
    std::function<http_client::RequestBody()> body;
    std::uint64_t charged;
};

std::vector<BodyCase> body_cases() {
    return {
        {"file", "PUT", [] { return http_client::RequestBody(http_client::FileBody{file_of(3u << 20)}); }, 3u << 20},
        {"file range by POST", "POST",
         [] { return http_client::RequestBody(http_client::FileBody{file_of(100000), 1000, 50000}); }, 50000},
        {"stream", "PUT", [] { return http_client::RequestBody(stream_of(5, 700000)); }, 3500000},
        {"file part of a form", "POST",
         [] {
             return http_client::RequestBody(http_client::MultipartBody{{
                 {"field", std::string(3000, 'v'), std::nullopt, std::nullopt},
                 {"upload", file_of(2u << 20), std::nullopt, std::nullopt},
             }});
         },
         2u << 20},
        {"message in memory", "POST", [] { return http_client::RequestBody(std::string(5000, 'm')); }, 0},
    };
}

TEST(UploadLimiterTest, FileAndStreamBodiesAreChargedMessagesAreNot) {
    FakeHttpServer server;
    server.on("*", "/up", FakeResponse::empty(201));
    // One long window: the count is never reset while the test runs.
    Throttler limiter(0.0, 3600);
    ClientOptions options;
    options.upload_limiter = &limiter;
    auto client = Client::create(options);
    for (const auto& c : body_cases()) {
        const std::uint64_t before = limiter.fields().byte_count;
        Request request;
        request.method = c.method;
        request.url = server.url("/up");
        request.body = c.body();
        auto response = run(client->send(std::move(request)));
        ASSERT_TRUE(response) << c.name << ": " << response.error().display();
        EXPECT_EQ(response->status(), 201) << c.name;
        EXPECT_EQ(charged_once_settled(limiter, before + c.charged) - before, c.charged) << c.name;
    }
    // A form's file part without a name of its own goes by the file's name.
    const auto forms = server.requests("POST", "/up");
    ASSERT_FALSE(forms.empty());
    EXPECT_NE(forms[1].body.find("name=\"upload\"; filename=\"body-2097152\""), std::string::npos);
}

TEST(UploadLimiterTest, SharedClientsChargeTheProcessUploadLimiter) {
    FakeHttpServer server;
    server.on("PUT", "/up", FakeResponse::empty(201));
    // The clock stands still: the limiter's window never closes, so its count
    // only grows.
    ManualClock frozen;
    ScopedClock installed(frozen);
    Throttler& limiter = http_client_pool().upload_throttler();
    // Unlimited (the settings' default): no charge waits on the frozen clock.
    ASSERT_LE(limiter.fields().max_bytes_per_time_span, 0.0);
    run(throttler_consume(limiter, 0));
    for (bool with_timeout : {false, true}) {
        const std::uint64_t before = limiter.fields().byte_count;
        Request request;
        request.method = "PUT";
        request.url = server.url("/up");
        request.body = http_client::FileBody{file_of(1u << 20)};
        auto response = run(get_http_client(with_timeout, with_timeout)->send(std::move(request)));
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(charged_once_settled(limiter, before + (1u << 20)) - before, 1u << 20) << with_timeout;
    }
}

}  // namespace
}  // namespace cloudapi
