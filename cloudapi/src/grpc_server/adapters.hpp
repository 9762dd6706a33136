// The call adapters: for one call they check the request's encoding, read
// and decode its messages, run the handler and write its reply or status.
// Every failure is answered as a gRPC status in an HTTP 200 response; a
// handler that is not registered (nullptr) answers status 12.
#pragma once

#include <cstddef>
#include <optional>

#include <google/protobuf/descriptor.h>

#include "grpc_server/service.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::ChannelReceiver;
using kit::Task;

// Most bytes a stream gathers into one write; the item that reaches it
// still goes whole into that write.
inline constexpr std::size_t kStreamWriteBytes = 32768;

// Writes a stream's items until its end or its first status, which it
// gives back; std::nullopt once the client is gone. Items ready together
// share one write until it holds kStreamWriteBytes; a status waits for the
// caller's trailers. The receiving end goes with it, so a producer still
// sending learns at once that nothing more is read.
Task<std::optional<Status>> write_results(ChannelReceiver<StreamResult> results,
                                          net::ResponseWriter& writer);

// One request message, one reply. The handler runs only after the whole
// request body has arrived; further messages are decoded and dropped.
Task<void> serve_unary(net::Request& request, net::ResponseWriter& writer,
                       const google::protobuf::MethodDescriptor& method,
                       const UnaryHandler* handler);

// One request message, a stream of replies. A status from the handler in
// place of a stream is answered trailers-only; a stream gets its head at
// once, its items as they come and trailers with its closing status (also
// when that status is its first result).
Task<void> serve_server_stream(net::Request& request, net::ResponseWriter& writer,
                               const google::protobuf::MethodDescriptor& method,
                               const ServerStreamHandler* handler);

// A stream of request messages pulled by the handler, one reply. Only the
// encoding check answers before the handler runs; an empty body is a valid
// call, and broken frames reach the handler as statuses.
Task<void> serve_client_stream(net::Request& request, net::ResponseWriter& writer,
                               const google::protobuf::MethodDescriptor& method,
                               const ClientStreamHandler* handler);

}  // namespace cloudapi::grpc_server
