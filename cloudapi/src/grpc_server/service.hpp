// The service's handlers as the call adapters see them. A method's handler
// is registered under its name; a method without one answers gRPC status 12
// (unimplemented). Messages are the generated classes of tavrin.proto,
// handled through their common base class.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <expected>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "grpc_server/framing.hpp"
#include "grpc_server/status.hpp"
#include "net/http_message.hpp"
#include "kit/channel.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::ChannelReceiver;
using kit::ChannelSender;
using kit::Task;

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// A request as a handler receives it: every request header (request
// trailers merged in once the body has ended), the decoded message and the
// address of the client that sent it.
struct CallRequest {
    net::HeaderMap metadata;
    MessagePtr message;
    boost::asio::ip::address peer{};
};

// A successful reply: extra response header fields and the message.
// `undelivered`, when set, runs where the reply could not be sent (the
// client gave the call up): a reply that hands the client something it
// must give back (an open handle) takes it back there.
struct CallReply {
    net::HeaderMap metadata;
    MessagePtr message;
    std::function<void()> undelivered = {};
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

// One result of a reply stream: an item (the method's reply message), or
// the status that ends the stream; results behind a status are never read.
using StreamResult = std::variant<MessagePtr, Status>;
// The producer's end of a reply stream. A send fails once the client is
// gone (the call adapter dropped the receiving end): the producer's cue to
// stop. The stream ends with status 0 when every sender is gone.
using StreamSender = ChannelSender<StreamResult>;

// A server-streaming handler's answer: extra response header fields and the
// receiving end of the channel that its producer fills. The response head
// goes out as soon as the handler gives this, before any item exists.
struct StreamReply {
    net::HeaderMap metadata;
    ChannelReceiver<StreamResult> results;
};

// A reply stream holding at most `capacity` waiting results, and its sender.
std::pair<StreamSender, StreamReply> make_reply_stream(std::size_t capacity);

// Runs a stream's producer beside the calling task, on its worker, so that
// each hand-off between the producer and the call adapter stays on one
// thread (on another worker every item would cost two cross-thread wakes).
// A producer that fails is logged.
Task<void> start_producer(Task<void> producer);

// A stream, or a status in its place (answered trailers-only).
using StreamCallResult = std::expected<StreamReply, Status>;

using UnaryHandler = std::function<Task<CallResult>(CallRequest)>;
using ServerStreamHandler = std::function<Task<StreamCallResult>(CallRequest)>;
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
