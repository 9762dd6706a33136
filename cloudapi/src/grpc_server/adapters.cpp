/*
 * Carries one gRPC call from the HTTP request to its reply or status. The unary and server-stream
 * paths share read_call, which reads the body to its end, decodes it and checks its path fields
 * before a handler runs; the client-stream path gives the handler a MessageStream to pull from
 * instead. Until a response head is out, a failure goes out as a trailers-only response; after
 * that it can only go into the trailers. Once sending to the client fails, the adapters stop
 * writing.
 */
#include "grpc_server/adapters.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "grpc_server/error_status.hpp"
#include "grpc_server/request_paths.hpp"
#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

using kit::ChannelReceiver;
using kit::Task;
using kit::VoidResult;

namespace {

Status unimplemented() {
    return Status{StatusCode::Unimplemented, {}, {}};
}

// Requests must come uncompressed: "grpc-encoding" absent or "identity".
std::optional<Status> refuse_compression(const net::Request& request) {
    auto encoding = request.headers().get("grpc-encoding");
    if (!encoding || *encoding == "identity") {
        return std::nullopt;
    }
    std::string shown;
    if (platform::is_valid_utf8(*encoding)) {
        shown = std::string(*encoding);
    } else {
        // A value that is not UTF-8 is shown as numbers, since raw bytes would make the status
        // text invalid too. The bytes FF 01 appear as "[255, 1]".
        std::vector<unsigned> bytes(encoding->begin(), encoding->end());
        for (auto& byte : bytes) {
            // Where char is signed, FF widens to 4294967295; the mask brings it back to 255.
            byte &= 0xFF;
        }
        shown = fmt::format("[{}]", fmt::join(bytes, ", "));
    }
    Status status{StatusCode::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported", shown),
                  {}};
    // Tells the client which encoding it can use when it tries again.
    status.metadata.add("grpc-accept-encoding", "identity");
    return status;
}

Task<void> answer_status(net::ResponseWriter& writer, const Status& status) {
    net::ResponseHead head = trailers_only_head(status);
    net::Bytes empty;
    co_await writer.respond(std::move(head), std::move(empty));
}

// Each trailer name replaces every header value of that name.
net::HeaderMap merged_metadata(const net::Request& request) {
    net::HeaderMap metadata = request.headers();
    std::vector<std::string> replaced;
    for (const auto& field : request.trailers()) {
        // Only the first trailer of a name clears the headers of that name; later ones are added
        // beside it. A header a=1 with trailers a=2 and a=3 ends as a=2 and a=3.
        bool seen = false;
        for (const auto& name : replaced) {
            seen = seen || net::header_name_equal(name, field.name);
        }
        if (!seen) {
            metadata.remove(field.name);
            replaced.push_back(field.name);
        }
        metadata.add(field.name, field.value);
    }
    return metadata;
}

// The one request message of a unary or server-streaming call: the first
// message, after the whole body has been read and every further message
// checked.
Task<std::expected<CallRequest, Status>> read_single_request(
    net::Request& request, const google::protobuf::Descriptor& type) {
    // Checked before the body is read, so a compressed message never reaches the decoder.
    if (auto refused = refuse_compression(request)) {
        co_return std::unexpected(std::move(*refused));
    }
    FrameReader reader(request);
    MessagePtr first;
    // Runs to the end of the messages instead of stopping at the first, so a broken later frame
    // still fails the call. HTTP trailers follow the body, so merged_metadata below also depends
    // on this.
    for (;;) {
        FrameItem item = co_await reader.next();
        if (auto* status = std::get_if<Status>(&item)) {
            co_return std::unexpected(std::move(*status));
        }
        if (std::holds_alternative<EndOfMessages>(item)) {
            break;
        }
        auto decoded = decode_request(std::get<net::Bytes>(item), type);
        if (!decoded) {
            co_return std::unexpected(std::move(decoded.error()));
        }
        if (!first) {
            first = std::move(*decoded);
        }
    }
    // A body that ends without a message is an error here, while a client stream may be empty.
    if (!first) {
        co_return std::unexpected(Status{StatusCode::Internal, "Missing request message.", {}});
    }
    co_return CallRequest{merged_metadata(request), std::move(first), request.remote_endpoint().address()};
}

// The head of a reply: the handler's metadata, less the fields that only
// the protocol may set, and the gRPC content type.
net::ResponseHead reply_head(const net::HeaderMap& metadata) {
    net::ResponseHead head;
    for (const auto& field : metadata) {
        // Without this filter, a handler's metadata could put protocol fields such as a second
        // content type beside those set here.
        if (!is_reserved_field(field.name)) {
            head.headers.add(field.name, field.value);
        }
    }
    head.headers.add("content-type", "application/grpc");
    return head;
}

Task<void> answer_result(net::ResponseWriter& writer, CallResult result) {
    if (!result) {
        co_await answer_status(writer, result.error());
        co_return;
    }
    // Runs the reply's undelivered step unless the whole reply went out.
    struct Delivery {
        // Moved out of the reply before anything is sent, so the destructor covers the early
        // returns below and also a coroutine destroyed while it is suspended.
        std::function<void()> undelivered;
        bool done = false;
        ~Delivery() {
            if (!done && undelivered) undelivered();
        }
    } delivery{std::move(result->undelivered)};
    auto frame = frame_message(result->message->SerializeAsString());
    net::ResponseHead head = reply_head(result->metadata);
    VoidResult sent = co_await writer.send_head(std::move(head));
    if (!sent) {
        co_return;
    }
    // Stays at its default, which stands for success, unless framing the message failed.
    Status outcome;
    if (frame) {
        VoidResult written = co_await writer.write(std::move(*frame));
        if (!written) {
            co_return;
        }
    } else {
        // The head has already gone out, so the framing error can only be reported in the
        // trailers.
        outcome = std::move(frame.error());
    }
    net::HeaderMap trailers = status_fields(outcome);
    VoidResult finished = co_await writer.finish(std::move(trailers));
    // Trailers that arrive without the message do not count as delivery, so a framing error still
    // runs the undelivered step.
    delivery.done = finished.has_value() && frame.has_value();
}

}  // namespace

Task<std::optional<Status>> write_results(ChannelReceiver<StreamResult> results,
                                          net::ResponseWriter& writer) {
    for (;;) {
        std::optional<StreamResult> result = co_await results.receive();
        // A channel that closes without a status is a normal end of the stream.
        if (!result) {
            co_return Status{};
        }
        // Items already waiting go out in one write: a listing of thousands
        // of small replies costs a few writes, not one per item.
        net::Bytes chunk;
        // Held back until the gathered chunk is written, so items that came before a status or the
        // close still reach the client ahead of it.
        std::optional<Status> ending;
        for (;;) {
            if (auto* status = std::get_if<Status>(&*result)) {
                ending = std::move(*status);
                break;
            }
            auto frame = frame_message(std::get<MessagePtr>(*result)->SerializeAsString());
            result.reset();
            if (!frame) {
                ending = std::move(frame.error());
                break;
            }
            chunk += *frame;
            // Tested after the append, so a frame is never split: 30,000 bytes gathered plus a
            // frame of 5,000 go out as one write of 35,000.
            if (chunk.size() >= kStreamWriteBytes) break;
            // Two levels of empty: no outer value means nothing is waiting, so the chunk goes out
            // now. An outer value with nothing inside means the channel is closed.
            auto ready = results.try_receive();
            if (!ready) break;
            if (!*ready) {
                ending = Status{};
                break;
            }
            result = std::move(**ready);
        }
        if (!chunk.empty()) {
            VoidResult written = co_await writer.write(std::move(chunk));
            // The client is gone, so the ending is dropped too and the caller is told not to send
            // trailers.
            if (!written) {
                co_return std::nullopt;
            }
        }
        if (ending) co_return ending;
    }
}

namespace {

// A path field that could climb out of its folder is refused here, before
// any handler sees it.
Task<std::expected<CallRequest, Status>> read_call(net::Request& request,
                                                   const google::protobuf::MethodDescriptor& method,
                                                   bool handled) {
    // The order decides which status wins: a malformed request gets its own error even when no
    // handler is registered, and path fields are checked last because they need the decoded
    // message.
    auto call = co_await read_single_request(request, *method.input_type());
    if (call && !handled) {
        co_return std::unexpected(unimplemented());
    }
    if (call) {
        if (auto checked = check_request_paths(method.name(), *call->message); !checked) {
            co_return std::unexpected(error_to_status(std::move(checked.error())));
        }
    }
    co_return call;
}

}  // namespace

Task<void> serve_unary(net::Request& request, net::ResponseWriter& writer,
                       const google::protobuf::MethodDescriptor& method,
                       const UnaryHandler* handler) {
    auto call = co_await read_call(request, method, handler != nullptr);
    if (!call) {
        co_await answer_status(writer, call.error());
        co_return;
    }
    // A null handler was turned into an error by read_call, so the dereference is reached only
    // with a real one.
    CallResult result = co_await (*handler)(std::move(*call));
    co_await answer_result(writer, std::move(result));
}

Task<void> serve_server_stream(net::Request& request, net::ResponseWriter& writer,
                               const google::protobuf::MethodDescriptor& method,
                               const ServerStreamHandler* handler) {
    auto call = co_await read_call(request, method, handler != nullptr);
    if (!call) {
        co_await answer_status(writer, call.error());
        co_return;
    }
    StreamCallResult answer = co_await (*handler)(std::move(*call));
    // The handler's own refusal is handled before the head is sent, while a trailers-only answer
    // is still possible.
    if (!answer) {
        co_await answer_status(writer, answer.error());
        co_return;
    }
    // The head goes out before the first item exists: a client of a quiet
    // stream (push messages) sees the call accepted at once.
    net::ResponseHead head = reply_head(answer->metadata);
    VoidResult sent = co_await writer.send_head(std::move(head));
    if (!sent) {
        co_return;
    }
    // The receiver is moved into write_results and ends with it; keeping it here would leave the
    // producer sending to a reader that has stopped.
    std::optional<Status> outcome = co_await write_results(std::move(answer->results), writer);
    if (!outcome) {
        co_return;
    }
    net::HeaderMap trailers = status_fields(*outcome);
    co_await writer.finish(std::move(trailers));
}

Task<void> serve_client_stream(net::Request& request, net::ResponseWriter& writer,
                               const google::protobuf::MethodDescriptor& method,
                               const ClientStreamHandler* handler) {
    if (auto refused = refuse_compression(request)) {
        co_await answer_status(writer, *refused);
        co_return;
    }
    // Unlike the other two adapters, this one reports a missing handler without reading the body.
    if (!handler) {
        co_await answer_status(writer, unimplemented());
        co_return;
    }
    MessageStream messages(request, *method.input_type());
    // The metadata is the headers alone: trailers come after the body, which has not been read
    // when the handler starts.
    StreamCall call{request.headers(), messages};
    CallResult result = co_await (*handler)(std::move(call));
    co_await answer_result(writer, std::move(result));
}

}  // namespace cloudapi::grpc_server
