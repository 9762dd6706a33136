// The call adapters against hand-made request bodies: malformed frames,
// limits and encodings answer the exact statuses, trailers-only; good
// requests reach the handler and answer one frame and "grpc-status" "0".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "grpc/grpc_support.hpp"
#include "grpc_server/decode.hpp"
#include "grpc_server/router.hpp"
#include "tavrin.pb.h"
#include "kit/runtime.hpp"

namespace {

using cloudapi::kit::Task;
using cloudapi::kit::TrySend;
using cloudapi::kit::main_runtime;

using namespace cloudapi;
using cloudapi::grpc_server::CallReply;
using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::ServiceRouter;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::StreamResult;
using cloudapi::grpc_server::StreamSender;
using cloudapi::grpc_server::decode;
using cloudapi::grpc_server::make_reply_stream;
using cloudapi::grpc_server::percent_encode_message;
using grpc_test::RecordingWriter;

// Builds the five-byte prefix of a gRPC message: one flag byte, then the length in big-endian
// order. Each cast keeps only the low eight bits, so 4194304 (0x00400000) becomes 00 40 00 00. The
// length is written as given and need not match what follows, which lets the tests announce more
// bytes than they send.
std::string frame_header(unsigned flag, std::uint32_t length) {
    std::string header;
    header += static_cast<char>(flag);
    header += static_cast<char>(length >> 24);
    header += static_cast<char>(length >> 16);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length);
    return header;
}

// An Empty request of exactly `size` bytes: one unknown length-delimited field.
std::string empty_message_of_size(std::uint32_t size) {
    // One tag byte and four length bytes come out of the total. A size below 5 would wrap around,
    // as the arithmetic is unsigned.
    const std::uint32_t payload = size - 1 - 4;
    std::string message = "\x0a";
    // The length varint is padded to four bytes by forcing the continuation bit on the first
    // three, so the overhead stays 5 for small payloads too. For size 4194304 the payload is
    // 4194299 and the bytes are FB FF FF 01. The last byte carries no continuation bit, so the
    // payload must stay below 2^28.
    message += static_cast<char>(0x80 | (payload & 0x7F));
    message += static_cast<char>(0x80 | ((payload >> 7) & 0x7F));
    message += static_cast<char>(0x80 | ((payload >> 14) & 0x7F));
    message += static_cast<char>(payload >> 21);
    message.append(payload, 'x');
    return message;
}

// Serves hand-made requests through a real router, without a socket. Only two methods get
// handlers, one unary and one server-streaming, and both count their calls, so a test can tell a
// request refused by the adapter from one that reached a handler.
class CallTest : public ::testing::Test {
protected:
    CallTest() {
        auto service = std::make_shared<Service>();
        service->add_unary("GetSystemInfo", [this](CallRequest request) -> Task<CallResult> {
            ++handler_calls_;
            metadata_ = request.metadata;
            // A default message serializes to zero bytes, so a successful unary call is expected
            // to answer just a frame header with length 0.
            CallReply reply{{}, std::make_unique<tavrin::SystemInfoResult>()};
            co_return reply;
        });
        service->add_server_stream("LocalGetSubFiles", [this](CallRequest) -> Task<StreamCallResult> {
            ++handler_calls_;
            // A test must set stream_answer_ before it calls this method; invoking an empty
            // std::function throws.
            co_return stream_answer_();
        });
        router_ = std::make_unique<ServiceRouter>(service);
    }

    // Runs one request to its end and returns what the writer recorded. block_on returns only once
    // serve has finished, so the local writer outlives the coroutine that refers to it.
    RecordingWriter call(const std::string& path, std::string body, cloudapi::net::HeaderMap headers = {},
                         cloudapi::net::HeaderMap trailers = {}) {
        cloudapi::net::RequestHead head;
        head.method = "POST";
        head.target = path;
        head.version = cloudapi::net::HttpVersion::Http2;
        head.headers = std::move(headers);
        auto source = std::make_unique<cloudapi::net::BufferedBody>(std::move(body), std::move(trailers));
        RecordingWriter writer;
        main_runtime().block_on(serve(std::move(head), std::move(source), writer));
        return writer;
    }

    // Takes the head and body by value so that they live in the coroutine frame; the request built
    // from them stays alive there until the router is done with it.
    Task<void> serve(cloudapi::net::RequestHead head, std::unique_ptr<cloudapi::net::BodySource> body,
                     RecordingWriter& writer) {
        cloudapi::net::Request request(std::move(head), std::move(body));
        co_await router_->serve(request, writer);
    }

    std::unique_ptr<ServiceRouter> router_;
    // Starts at zero for each test, since gtest builds a new fixture every time, but adds up over
    // several calls within one test.
    int handler_calls_ = 0;
    cloudapi::net::HeaderMap metadata_;
    // What the server-streaming handler answers.
    std::function<StreamCallResult()> stream_answer_;
};

// Each case is one body posted to the unary method, and a bad frame anywhere in it fails the call.
// A good first frame does not help: "flag 255 after a good frame" and "bad second message" still
// answer 13. The oversize case sends only the header announcing 4194305 bytes, so the limit has to
// be judged from the announced length, before any payload arrives.
TEST_F(CallTest, MalformedBodiesAnswerTheirStatusTrailersOnly) {
    const std::string good = frame_header(0, 0);
    struct Case {
        std::string name;
        std::string body;
        std::string code;
        std::string message;
    };
    // The truncated header needs the explicit length 2, as a plain literal would end at its first
    // NUL. The two protobuf cases take their expected text from decode itself, so they follow its
    // wording instead of repeating it.
    const std::vector<Case> cases = {
        {"compressed flag", frame_header(1, 0), "13",
         "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        {"flag 2", frame_header(2, 0), "13",
         "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and "
         "1), while sending request"},
        {"flag 255 after a good frame", good + frame_header(255, 0), "13",
         "protocol error: received message with invalid compression flag: 255 (valid flags are 0 "
         "and 1), while sending request"},
        {"truncated message", frame_header(0, 5) + "ab", "13", "Unexpected EOF decoding stream."},
        {"truncated header", std::string("\0\0", 2), "13", "Unexpected EOF decoding stream."},
        {"stray bytes after a message", good + "abc", "13", "Unexpected EOF decoding stream."},
        {"empty body", "", "13", "Missing request message."},
        {"oversize", frame_header(0, 4194305), "11",
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
         "bytes"},
        {"not protobuf", frame_header(0, 1) + "\xff", "13",
         decode<google::protobuf::Empty>("\xff").error().text()},
        {"bad second message", good + frame_header(0, 1) + "\xff", "13",
         decode<google::protobuf::Empty>("\xff").error().text()},
    };
    for (const auto& c : cases) {
        auto answer = call("/tavrin.TavrinFileSrv/GetSystemInfo", c.body);
        // Stops the whole test when no head was recorded, because the checks below dereference it.
        ASSERT_TRUE(answer.head) << c.name;
        EXPECT_TRUE(answer.trailers_only) << c.name;
        // The HTTP status is 200 even for a failed call; the failure is carried by grpc-status
        // alone.
        EXPECT_EQ(answer.head->status, 200) << c.name;
        EXPECT_EQ(answer.head->headers.get("content-type"), "application/grpc") << c.name;
        EXPECT_EQ(answer.head->headers.get("grpc-status"), c.code) << c.name;
        EXPECT_EQ(answer.head->headers.get("grpc-message"), c.message) << c.name;
        EXPECT_EQ(answer.body, "") << c.name;
    }
    // Checked once after the loop: none of the malformed bodies may have reached the handler.
    EXPECT_EQ(handler_calls_, 0);
}

// The body is a valid empty message, so the grpc-encoding header is the only thing that can cause
// the refusal.
TEST_F(CallTest, CompressedRequestsAreRefusedBeforeReading) {
    cloudapi::net::HeaderMap headers;
    headers.add("grpc-encoding", "gzip");
    auto answer = call("/tavrin.TavrinFileSrv/GetSystemInfo", frame_header(0, 0), headers);
    ASSERT_TRUE(answer.trailers_only);
    EXPECT_EQ(answer.head->headers.get("grpc-status"), "12");
    EXPECT_EQ(answer.head->headers.get("grpc-message"),
              "Content is compressed with `gzip` which isn't supported");
    EXPECT_EQ(answer.head->headers.get("grpc-accept-encoding"), "identity");

    cloudapi::net::HeaderMap identity;
    identity.add("grpc-encoding", "identity");
    auto accepted = call("/tavrin.TavrinFileSrv/GetSystemInfo", frame_header(0, 0), identity);
    EXPECT_EQ(accepted.trailers.get("grpc-status"), "0");
    // The count covers both calls: gzip was refused before the handler, and identity got through.
    EXPECT_EQ(handler_calls_, 1);
}

// The limit is inclusive and applies to each message, not to the whole body: 5 + 4194304 + 5 bytes
// are sent here and accepted. The query string must not disturb the routing.
TEST_F(CallTest, GoodCallsReachTheHandler) {
    // The largest message accepted, followed by a second one that is dropped.
    const std::string largest = empty_message_of_size(4194304);
    cloudapi::net::HeaderMap headers;
    headers.add("x-token", "from header");
    cloudapi::net::HeaderMap trailers;
    trailers.add("X-Token", "from trailer");
    auto answer = call("/tavrin.TavrinFileSrv/GetSystemInfo?q=1",
                       frame_header(0, 4194304) + largest + frame_header(0, 0), headers, trailers);
    ASSERT_TRUE(answer.head);
    EXPECT_FALSE(answer.trailers_only);
    EXPECT_EQ(answer.head->headers.get("content-type"), "application/grpc");
    EXPECT_EQ(answer.body, frame_header(0, 0));
    EXPECT_EQ(answer.trailers.size(), 1U);
    EXPECT_EQ(answer.trailers.get("grpc-status"), "0");
    EXPECT_EQ(handler_calls_, 1);
    // The request trailer replaces the header of the same name rather than joining it, and the
    // name matches in lower case although it was added as X-Token.
    EXPECT_EQ(metadata_.get_all("x-token"), std::vector<std::string_view>{"from trailer"});
}

TEST_F(CallTest, MethodsWithoutHandlersAndUnknownPathsAnswerUnimplemented) {
    // The router counts the methods it knows, not those with handlers, of which the fixture adds
    // only two.
    EXPECT_EQ(router_->method_count(), 132U);
    for (const std::string path :
         {"/tavrin.TavrinFileSrv/GetToken", "/tavrin.TavrinFileSrv/PushMessage",
          "/tavrin.TavrinFileSrv/WriteToFileStream"}) {
        auto answer = call(path, frame_header(0, 0));
        ASSERT_TRUE(answer.head) << path;
        EXPECT_EQ(answer.head->headers.get("grpc-status"), "12") << path;
        EXPECT_FALSE(answer.head->headers.contains("grpc-message")) << path;
    }
    // Paths must match exactly: an empty method name, other letter case, a trailing slash and a
    // percent-escape that is not decoded all count as unknown.
    for (const std::string path :
         {"/tavrin.TavrinFileSrv/", "/tavrin.TavrinFileSrv/gettoken", "/tavrin.TavrinFileSrv/GetToken/",
          "/tavrin.TavrinFileSrv/Get%54oken", "/tavrin.TavrinFileSrv/NoSuchMethod"}) {
        // This text is no valid frame, so decoding it would give another status than 12; the
        // expected answer shows that the path is decided first.
        auto answer = call(path, "never read");
        ASSERT_TRUE(answer.trailers_only) << path;
        cloudapi::net::HeaderMap expected;
        expected.add("grpc-status", "12");
        expected.add("content-type", "application/grpc");
        // Comparing the whole map also rules out any extra header, such as grpc-message.
        EXPECT_EQ(answer.head->headers, expected) << path;
    }
}

tavrin::StringList names(std::vector<std::string> values) {
    tavrin::StringList list;
    for (auto& value : values) {
        list.add_values(std::move(value));
    }
    return list;
}

// Copies the list, so the caller keeps the original for building the expected frames.
StreamResult item(const tavrin::StringList& list) {
    return std::make_unique<tavrin::StringList>(list);
}

Status status(StatusCode code, std::string message) {
    return Status{code, std::move(message), {}};
}

// The results a handler's producer put into its stream before the call
// was served; the producer keeps its sender.
struct Produced {
    // Factories rather than finished results: the case table copies its entries from an
    // initializer list, and each send gets a freshly built result.
    std::vector<std::function<StreamResult()>> results;
    // When false, the sender dies as the handler returns, which ends the stream after the queued
    // results. When true, it stays open beyond the call.
    bool keeps_sender = false;
};

TEST_F(CallTest, ServerStreamsAnswerTheirItemsThenTheStatusAndAHandlerStatusTrailersOnly) {
    const auto first = names({"a", "b"});
    const auto second = names({"c"});
    const auto third = names({"never sent"});
    const std::string first_frame = frame_header(0, first.ByteSizeLong()) + first.SerializeAsString();
    const std::string second_frame = frame_header(0, second.ByteSizeLong()) + second.SerializeAsString();
    struct Case {
        std::string name;
        // When set, the handler refuses the call with this status and opens no stream.
        std::optional<Status> handler_status;
        Produced produced;
        bool trailers_only;
        std::string body;
        std::string code;
        // An empty value means that grpc-message must be absent, not blank.
        std::optional<std::string> message;
    };
    // The same code 5 arrives in two ways: returned by the handler it makes a trailers-only
    // answer, but as the first stream result it lands in the trailers, because the stream is
    // already open. A status ends the answer, so the third list behind it never shows in the body.
    // With the sender still open, the call must finish on the status alone, or block_on would not
    // return.
    const std::vector<Case> cases = {
        {"handler status", status(StatusCode::NotFound, "no such folder"), {}, true, "", "5",
         "no such folder"},
        {"empty stream", std::nullopt, {}, false, "", "0", std::nullopt},
        {"items then the end", std::nullopt, {{[&] { return item(first); }, [&] { return item(second); }}},
         false, first_frame + second_frame, "0", std::nullopt},
        {"status as the first result", std::nullopt,
         {{[] { return StreamResult(status(StatusCode::NotFound, "gone 100%")); }}}, false, "", "5",
         "gone 100%25"},
        {"items, a status and an item behind it", std::nullopt,
         {{[&] { return item(first); }, [&] { return item(second); },
           [] { return StreamResult(status(StatusCode::Internal, "broke")); }, [&] { return item(third); }},
          true},
         false, first_frame + second_frame, "13", "broke"},
        {"open sender, status first", std::nullopt,
         {{[] { return StreamResult(status(StatusCode::Aborted, "stop")); }}, true}, false, "", "10", "stop"},
    };
    for (const auto& c : cases) {
        // Declared outside the lambda so that a kept sender survives the handler and can be
        // inspected after the call.
        std::optional<StreamSender> kept;
        // Captures this iteration's locals by reference, so it is valid only until the iteration
        // ends and is replaced for each case.
        stream_answer_ = [&]() -> StreamCallResult {
            if (c.handler_status) {
                return std::unexpected(*c.handler_status);
            }
            auto [sender, reply] = make_reply_stream(8);
            for (const auto& make : c.produced.results) {
                StreamResult result = make();
                // Everything is queued before the reply is handed over, so no send can wait for a
                // reader; the longest case queues four results.
                EXPECT_EQ(sender.try_send(result), TrySend::Sent) << c.name;
            }
            reply.metadata.add("x-stream", "open");
            // Planted so that a status field leaking from the handler's metadata into the head
            // would be caught below.
            reply.metadata.add("grpc-status", "3");
            if (c.produced.keeps_sender) {
                kept.emplace(std::move(sender));
            }
            // The explicit move is needed because a structured binding is not moved implicitly on
            // return.
            return std::move(reply);
        };
        auto answer = call("/tavrin.TavrinFileSrv/LocalGetSubFiles", frame_header(0, 0));
        ASSERT_TRUE(answer.head) << c.name;
        EXPECT_EQ(answer.trailers_only, c.trailers_only) << c.name;
        EXPECT_EQ(answer.head->headers.get("content-type"), "application/grpc") << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        // A trailers-only answer carries its status fields in the head; otherwise they come after
        // the body.
        const cloudapi::net::HeaderMap& fields = c.trailers_only ? answer.head->headers : answer.trailers;
        EXPECT_EQ(fields.get("grpc-status"), c.code) << c.name;
        EXPECT_EQ(fields.get("grpc-message"), c.message) << c.name;
        EXPECT_FALSE(fields.contains("grpc-status-details-bin")) << c.name;
        if (!c.trailers_only) {
            // The handler's metadata heads the stream; the status fields it
            // may not set are left out.
            EXPECT_EQ(answer.head->headers.get("x-stream"), "open") << c.name;
            EXPECT_FALSE(answer.head->headers.contains("grpc-status")) << c.name;
            // The trailers hold grpc-status, plus grpc-message when there is one, and nothing
            // else.
            EXPECT_EQ(answer.trailers.size(), c.message ? 2U : 1U) << c.name;
        }
        if (kept) {
            // Nothing more is read: the producer's sends fail from now on.
            EXPECT_TRUE(kept->is_closed()) << c.name;
        }
    }
}

// Escaping works byte by byte: the two UTF-8 bytes of the accented letter become %C3%A9 and the
// newline %0A, while spaces, backticks and braces pass unchanged.
TEST(StatusText, PercentEncodingEscapesPercentAndNonPrintables) {
    EXPECT_EQ(percent_encode_message("100% done\n\xc3\xa9 `x` {y}"),
              "100%25 done%0A%C3%A9 `x` {y}");
}

}  // namespace
