/*
 * Holds the method handlers and the helpers that turn request bytes into messages and handler
 * output into reply streams. Incoming frames pass through MessageStream::next and decode_request
 * into a fresh message of the method's type. Outgoing items pass through the bounded channel of
 * make_reply_stream, filled by a producer that start_producer can run beside its caller. Handlers
 * sit in three separate tables, one for each kind of call, so a name registered in one is not
 * found through another.
 */
#include "grpc_server/service.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <google/protobuf/message.h>

#include "grpc_server/decode.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "grpc_server/log_target.hpp"

namespace cloudapi::grpc_server {

using kit::Task;
using kit::make_channel;

namespace {


// The pointer leads into the map and holds until that entry is removed; replacing the handler
// changes what it points at.
template <class H>
const H* find_handler(const std::unordered_map<std::string, H>& handlers,
                      std::string_view method) {
    auto found = handlers.find(std::string(method));
    return found == handlers.end() ? nullptr : &found->second;
}

}  // namespace

// The prototype belongs to protobuf's factory and is shared; New() makes a separate instance that
// the caller owns.
MessagePtr new_message(const google::protobuf::Descriptor& type) {
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
    return MessagePtr(prototype->New());
}

std::expected<MessagePtr, Status> decode_request(std::string_view bytes,
                                                 const google::protobuf::Descriptor& type) {
    MessagePtr message = new_message(type);
    DecodeResult decoded = decode_message(bytes, *message);
    if (!decoded) {
        return std::unexpected(Status{StatusCode::Internal, decoded.error().text(), {}});
    }
    return message;
}

// Keeps references to the request and the type, so both must outlive the stream.
MessageStream::MessageStream(net::Request& request, const google::protobuf::Descriptor& type)
    : request_(request), type_(type), reader_(request) {}

Task<std::variant<MessagePtr, EndOfMessages, Status>> MessageStream::next() {
    FrameItem item = co_await reader_.next();
    if (auto* status = std::get_if<Status>(&item)) {
        co_return std::move(*status);
    }
    if (std::holds_alternative<EndOfMessages>(item)) {
        co_return EndOfMessages{};
    }
    // The frame's bytes stay in item, inside this coroutine's frame, while they are decoded.
    auto decoded = decode_request(std::get<net::Bytes>(item), type_);
    if (!decoded) {
        co_return std::move(decoded.error());
    }
    co_return std::move(*decoded);
}

const net::HeaderMap& MessageStream::trailers() const {
    return request_.trailers();
}

// The reply starts with empty metadata, which the handler may fill before returning it.
std::pair<StreamSender, StreamReply> make_reply_stream(std::size_t capacity) {
    auto [sender, receiver] = make_channel<StreamResult>(capacity);
    return {std::move(sender), StreamReply{{}, std::move(receiver)}};
}

// Returns once the producer is launched, without waiting for it to end. The completion callback
// gets a null pointer after a normal end, otherwise the exception, which is logged and goes no
// further.
Task<void> start_producer(Task<void> producer) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto report = [](std::exception_ptr error) {
        if (error) {
            TV_ERROR(kTarget, "reply stream producer failed: {}", kit::detail::describe_exception(error));
        }
    };
    boost::asio::co_spawn(executor, std::move(producer), std::move(report));
}

// Registering a name again replaces the earlier handler.
void Service::add_unary(std::string method, UnaryHandler handler) {
    unary_.insert_or_assign(std::move(method), std::move(handler));
}

void Service::add_server_stream(std::string method, ServerStreamHandler handler) {
    server_stream_.insert_or_assign(std::move(method), std::move(handler));
}

void Service::add_client_stream(std::string method, ClientStreamHandler handler) {
    client_stream_.insert_or_assign(std::move(method), std::move(handler));
}

const UnaryHandler* Service::unary(std::string_view method) const {
    return find_handler(unary_, method);
}

const ServerStreamHandler* Service::server_stream(std::string_view method) const {
    return find_handler(server_stream_, method);
}

const ClientStreamHandler* Service::client_stream(std::string_view method) const {
    return find_handler(client_stream_, method);
}

}  // namespace cloudapi::grpc_server
