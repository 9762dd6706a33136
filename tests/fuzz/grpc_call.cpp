// The API entry point: gRPC length-prefixed frames (over HTTP/2) and
// gRPC-web, binary or base64 text (over HTTP/1.1), down to the strict
// decoding of each request message and the framing of the reply. Every
// method of the service is served by a handler that answers an empty reply,
// so each method's request type is decoded as a real call decodes it.
//
// Input: a byte choosing the content type, a byte choosing the method, a
// byte seeding how the body is cut into reads, then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.hpp"
#include "grpc_server/grpc_web.hpp"
#include "grpc_server/service.hpp"
#include "tavrin.pb.h"

namespace {

using cloudapi::grpc_server::CallReply;
using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::MessagePtr;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::StreamCall;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::api_handler;
using cloudapi::grpc_server::make_reply_stream;
using cloudapi::grpc_server::new_message;
using cloudapi::kit::Task;
namespace net = cloudapi::net;
namespace fz = tavrin::fuzz;

const google::protobuf::ServiceDescriptor& service_descriptor() {
    return *tavrin::SystemInfoResult::descriptor()->file()->FindServiceByName("TavrinFileSrv");
}

Task<CallResult> empty_reply(const google::protobuf::Descriptor* type) {
    CallReply reply;
    reply.message = new_message(*type);
    co_return reply;
}

Task<CallResult> drain_then_reply(StreamCall call, const google::protobuf::Descriptor* type) {
    for (;;) {
        auto next = co_await call.messages.next();
        if (!std::holds_alternative<MessagePtr>(next)) break;
    }
    co_return co_await empty_reply(type);
}

Task<StreamCallResult> ended_stream() {
    // The sender goes out of scope here: the stream ends with status 0.
    auto [sender, reply] = make_reply_stream(1);
    co_return std::move(reply);
}

std::shared_ptr<const Service> answering_service() {
    auto service = std::make_shared<Service>();
    const auto& descriptor = service_descriptor();
    for (int i = 0; i < descriptor.method_count(); ++i) {
        const auto* method = descriptor.method(i);
        const auto* output = method->output_type();
        if (method->client_streaming()) {
            service->add_client_stream(method->name(), [output](StreamCall call) {
                return drain_then_reply(std::move(call), output);
            });
        } else if (method->server_streaming()) {
            service->add_server_stream(method->name(), [](CallRequest) { return ended_stream(); });
        } else {
            service->add_unary(method->name(), [output](CallRequest) { return empty_reply(output); });
        }
    }
    return service;
}

struct Kind {
    const char* content_type;
    net::HttpVersion version;
};

constexpr Kind kKinds[] = {
    {"application/grpc", net::HttpVersion::Http2},
    {"application/grpc+proto", net::HttpVersion::Http2},
    {"application/grpc-web", net::HttpVersion::Http11},
    {"application/grpc-web+proto", net::HttpVersion::Http11},
    {"application/grpc-web-text", net::HttpVersion::Http11},
    {"application/grpc-web-text+proto", net::HttpVersion::Http11},
};

// A coroutine of its own: g++ gives a coroutine lambda inside an extern "C"
// function the same symbol twice.
Task<void> serve_call(const net::Handler& handler, net::RequestHead head,
                      std::unique_ptr<net::BodySource> body) {
    net::Request request(std::move(head), std::move(body));
    fz::DiscardingWriter writer;
    co_await handler(request, writer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const net::Handler handler = api_handler(answering_service());
    const auto& descriptor = service_descriptor();

    fz::InputReader input(data, size);
    const Kind& kind = kKinds[input.byte() % std::size(kKinds)];
    const int method_index = input.byte() % (descriptor.method_count() + 1);
    const std::uint8_t seed = input.byte();

    net::RequestHead head;
    head.method = "POST";
    // One past the last method: a path the service does not know.
    head.target = method_index < descriptor.method_count()
                      ? "/" + descriptor.full_name() + "/" + descriptor.method(method_index)->name()
                      : "/" + descriptor.full_name() + "/NoSuchMethod";
    head.version = kind.version;
    head.headers.set("content-type", kind.content_type);
    head.headers.set("te", "trailers");
    std::unique_ptr<net::BodySource> body =
        std::make_unique<fz::ChunkedBody>(fz::split_into_chunks(input.rest(), seed));

    fz::run_to_end([&] { return serve_call(handler, std::move(head), std::move(body)); });
    return 0;
}
