// The service's handlers as the call adapters see them. A method's handler
// is registered under its name; a method without one answers gRPC status 12
// (unimplemented). Messages are the generated classes of tavrin.proto,
// handled through their common base class.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <expected>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "grpc_server/framing.hpp"
#include "grpc_server/status.hpp"
#include "net/http_message.hpp"
#include "util/task.hpp"

namespace cloudapi::grpc_server {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// A request as a handler receives it: every request header (request
// trailers merged in once the body has ended) and the decoded message.
struct CallRequest {
    net::HeaderMap metadata;
    MessagePtr message;
};

// A successful reply: extra response header fields and the message.
struct CallReply {
    net::HeaderMap metadata;
    MessagePtr message;
};

using CallResult = std::expected<CallReply, Status>;

// The request messages of a client-streaming call, decoded one at a time as
// the handler asks for them.
class MessageStream {
public:
    MessageStream(net::Request& request, const google::protobuf::Descriptor& type);

    // The next message, a status for a broken frame or body, or the end.
    // Never asked again after a status or the end.
    Task<std::variant<MessagePtr, EndOfMessages, Status>> next();
    // The request's trailer fields, once next() has given the end.
    const net::HeaderMap& trailers() const;

private:
    net::Request& request_;
    const google::protobuf::Descriptor& type_;
    FrameReader reader_;
};

struct StreamCall {
    net::HeaderMap metadata;
    MessageStream& messages;
};

// The reply side of a server-streaming call. Each send goes out at once and
// waits while the client does not keep up, which holds back the producer.
class ReplyStream {
public:
    explicit ReplyStream(net::ResponseWriter& writer);

    // False once the client is gone or the message cannot be framed; the
    // handler then stops.
    Task<bool> send(const google::protobuf::Message& message);
    bool head_sent() const;
    // The status that ends the stream in place of the handler's, set when a
    // message was too large to frame.
    const std::optional<Status>& failure() const { return failure_; }

private:
    net::ResponseWriter& writer_;
    std::optional<Status> failure_;
};

using UnaryHandler = std::function<Task<CallResult>(CallRequest)>;
using ServerStreamHandler = std::function<Task<Status>(CallRequest, ReplyStream&)>;
using ClientStreamHandler = std::function<Task<CallResult>(StreamCall)>;

// The handlers of the service, by method name. Filled at start-up, read-only
// afterwards.
class Service {
public:
    void add_unary(std::string method, UnaryHandler handler);
    void add_server_stream(std::string method, ServerStreamHandler handler);
    void add_client_stream(std::string method, ClientStreamHandler handler);

    const UnaryHandler* unary(std::string_view method) const;
    const ServerStreamHandler* server_stream(std::string_view method) const;
    const ClientStreamHandler* client_stream(std::string_view method) const;

private:
    std::unordered_map<std::string, UnaryHandler> unary_;
    std::unordered_map<std::string, ServerStreamHandler> server_stream_;
    std::unordered_map<std::string, ClientStreamHandler> client_stream_;
};

// A new, empty message of the given type.
MessagePtr new_message(const google::protobuf::Descriptor& type);

// Decodes one message strictly; a failure is status 13 with the decoder's text.
std::expected<MessagePtr, Status> decode_request(std::string_view bytes,
                                                 const google::protobuf::Descriptor& type);

}  // namespace cloudapi::grpc_server
