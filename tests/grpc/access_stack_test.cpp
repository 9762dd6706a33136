// The layers in front of the API router, in this process: the API's own
// CORS policy and where the access check's refusals leave it out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/globalvars.hpp"
#include "grpc_server/access/access_stack.hpp"
#include "grpc_server/access/api_cors.hpp"
#include "grpc_support.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/runtime.hpp"

namespace {

using grpc_test::RecordingWriter;
namespace net = cloudapi::net;

// Sends hand-built requests through the layers in front of the API without a network connection,
// and checks both the reply and whether the inner handler ran. `send` wraps an answering handler
// in the layer under test, runs it to completion and returns a `Sent` holding the recorded reply
// and the flag set by the inner handler. The first two tests run the CORS policy alone. The last
// runs the whole stack, where a refusal must come back before the policy has added its headers.
// The constant is the exact list that answers with and without an origin must expose.
constexpr const char* kExposed = "grpc-status,grpc-message,grpc-status-details-bin";

struct Sent {
    RecordingWriter writer;
    bool reached_inner = false;
};

// An inner handler that answers 200 with an empty body and notes the call.
net::Handler answering(bool& reached) {
    // The flag is captured by reference and lives in the closure, not in the coroutine, so both
    // the flag and the handler must outlive the running task.
    return [&reached](net::Request&, net::ResponseWriter& writer) -> cloudapi::kit::Task<void> {
        // Set before the reply is written, so the flag records that the layer passed the request
        // on, whatever becomes of the reply.
        reached = true;
        net::ResponseHead head;
        head.status = 200;
        head.headers.set("content-type", "application/grpc");
        co_await writer.respond(std::move(head), net::Bytes());
    };
}

using Layer = net::Handler (*)(net::Handler);

// One request through `layer` wrapped around an answering handler.
std::unique_ptr<Sent> send(Layer layer, const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    // On the heap so that the object keeps one address: the handler refers to its flag and the
    // layer writes to its writer.
    auto sent = std::make_unique<Sent>();
    net::RequestHead head;
    head.method = method;
    head.target = path;
    head.version = net::HttpVersion::Http2;
    for (const auto& [name, value] : headers) head.headers.add(name, value);
    net::Request request(std::move(head), std::make_unique<net::BufferedBody>());
    // Kept in a named variable because the coroutine reads its captures from the handler until
    // `block_on` returns.
    const net::Handler handler = layer(answering(sent->reached_inner));
    cloudapi::kit::block_on(handler(request, sent->writer));
    return sent;
}

constexpr Layer cors_only = cloudapi::grpc_server::access::api_cors;
constexpr Layer whole_stack = cloudapi::grpc_server::access::access_stack;

// Gives nullopt both when no reply was recorded and when the header is missing. An expected
// absence therefore proves something only next to a check that a reply exists.
std::optional<std::string> header(const Sent& sent, const char* name) {
    if (!sent.writer.head) return std::nullopt;
    auto value = sent.writer.head->headers.get(name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

TEST(ApiCors, EchoesTheOriginAndExposesTheStatusHeaders) {
    auto answer = send(cors_only, "POST", "/tavrin.TavrinFileSrv/GetRunningInfo",
                       {{"origin", "https://app.example"}, {"content-type", "application/grpc-web"}});
    EXPECT_TRUE(answer->reached_inner);
    EXPECT_EQ(header(*answer, "access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(header(*answer, "access-control-expose-headers"), kExposed);
    // The reply repeats the caller's origin, so a cache must not hand one origin's copy to
    // another.
    EXPECT_EQ(header(*answer, "vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(header(*answer, "access-control-allow-credentials"), std::nullopt);
    EXPECT_EQ(header(*answer, "access-control-allow-methods"), std::nullopt);

    // Without an origin there is nothing to echo, yet the exposed list is still sent.
    auto without_origin = send(cors_only, "POST", "/tavrin.TavrinFileSrv/GetRunningInfo", {});
    EXPECT_TRUE(without_origin->reached_inner);
    EXPECT_EQ(header(*without_origin, "access-control-allow-origin"), std::nullopt);
    EXPECT_EQ(header(*without_origin, "access-control-expose-headers"), kExposed);
}

TEST(ApiCors, AnswersPreflightsItself) {
    auto answer = send(cors_only, "OPTIONS", "/tavrin.TavrinFileSrv/GetRunningInfo",
                       {{"origin", "https://app.example"}, {"access-control-request-method", "POST"}});
    EXPECT_FALSE(answer->reached_inner);
    // Fatal on failure, since the next line dereferences the head.
    ASSERT_TRUE(answer->writer.head.has_value());
    EXPECT_EQ(answer->writer.head->status, 200);
    EXPECT_EQ(answer->writer.body, "");
    EXPECT_EQ(header(*answer, "access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(header(*answer, "access-control-allow-headers"), "x-grpc-web,content-type,x-user-agent,grpc-timeout");
    EXPECT_EQ(header(*answer, "access-control-max-age"), "86400");
    // POST is a method browsers accept after a preflight without it being listed, so a gRPC-Web
    // call still goes through.
    EXPECT_EQ(header(*answer, "access-control-allow-methods"), std::nullopt);
    EXPECT_EQ(header(*answer, "access-control-allow-credentials"), std::nullopt);
}

// A refusal is answered before the CORS policy: a bare trailers-only gRPC
// status; a request that passes gets the policy's headers.
TEST(AccessStack, RefusalsCarryNoneOfTheApiCorsHeaders) {
    cloudapi::kit::set_startup_status(true, false, std::nullopt);
    const std::string origin = "https://app.example";
    // OPTIONS is included to show that even this method is refused without a token, and not
    // answered by the CORS policy.
    for (const std::string method : {"POST", "OPTIONS"}) {
        auto refused = send(whole_stack, method, "/tavrin.TavrinFileSrv/GetRunningInfo", {{"origin", origin}});
        EXPECT_FALSE(refused->reached_inner) << method;
        EXPECT_TRUE(refused->writer.trailers_only) << method;
        // 16 is gRPC's UNAUTHENTICATED.
        EXPECT_EQ(header(*refused, "grpc-status"), "16") << method;
        EXPECT_EQ(header(*refused, "grpc-message"), "No valid auth token") << method;
        EXPECT_EQ(header(*refused, "content-type"), "application/grpc") << method;
        EXPECT_EQ(header(*refused, "access-control-allow-origin"), std::nullopt) << method;
        EXPECT_EQ(refused->writer.body, "") << method;
    }
    // Differs from the refused POST only in the bearer token, so the token alone accounts for the
    // new outcome.
    auto passed = send(whole_stack, "POST", "/tavrin.TavrinFileSrv/GetRunningInfo",
                       {{"origin", origin}, {"authorization", "Bearer " + cloudapi::grpc_server::access::token_store().device_token()}});
    EXPECT_TRUE(passed->reached_inner);
    EXPECT_EQ(header(*passed, "access-control-allow-origin"), origin);
}

}  // namespace
