// A server stream gathers the items that are ready into one write, up to
// kStreamWriteBytes, never splits an item and keeps the status for the
// trailers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <google/protobuf/wrappers.pb.h>

#include "tavrin.pb.h"

#include "grpc/grpc_support.hpp"
#include "grpc_server/adapters.hpp"
#include "grpc_server/framing.hpp"
#include "kit/runtime.hpp"

namespace {

using cloudapi::kit::Task;
using cloudapi::kit::TrySend;
using cloudapi::kit::VoidResult;
using cloudapi::kit::main_runtime;
using cloudapi::kit::make_channel;

using namespace cloudapi;
using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::MessagePtr;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::StreamResult;
using cloudapi::grpc_server::frame_message;
using cloudapi::grpc_server::kStreamWriteBytes;
using cloudapi::grpc_server::make_reply_stream;
using cloudapi::grpc_server::write_results;

// Records every write on its own.
class CountingWriter : public grpc_test::RecordingWriter {
public:
    Task<VoidResult> write(cloudapi::net::Bytes chunk) override {
        // The copy is recorded before the chunk is moved on to the base class; the other way
        // round, an emptied chunk could be recorded.
        writes.push_back(chunk);
        co_return co_await RecordingWriter::write(std::move(chunk));
    }
    std::vector<cloudapi::net::Bytes> writes;
};

MessagePtr item_of(std::size_t size) {
    auto message = std::make_unique<google::protobuf::StringValue>();
    message->set_value(std::string(size, 'x'));
    return message;
}

// Expected sizes come from the real framing instead of fixed numbers. A text of 10 characters
// encodes to 12 bytes, with tag and length, and the frame header comes on top.
std::size_t framed_size(std::size_t size) { return frame_message(item_of(size)->SerializeAsString())->size(); }

// The size of each write in order, and the status that write_results returned.
struct Outcome {
    std::vector<std::size_t> write_sizes;
    std::optional<Status> status;
};

// Queues the items (and the status, if any) and closes the stream before
// the writer starts, so that all of them are ready at once.
Outcome write_ready(const std::vector<std::size_t>& sizes, std::optional<Status> status = std::nullopt) {
    // One slot per item and one for the status, so try_send never meets a full channel: two items
    // and a status fill exactly three slots.
    auto channel = make_channel<StreamResult>(sizes.size() + 1);
    {
        // The sender lives only in this block. Its end closes the channel, without which the
        // writer would go on waiting for more items.
        auto sender = std::move(channel.first);
        for (auto size : sizes) {
            StreamResult item = item_of(size);
            EXPECT_EQ(sender.try_send(item), TrySend::Sent);
        }
        if (status) {
            StreamResult item = *status;
            EXPECT_EQ(sender.try_send(item), TrySend::Sent);
        }
    }
    CountingWriter writer;
    Outcome outcome;
    outcome.status = main_runtime().block_on(write_results(std::move(channel.second), writer));
    for (const auto& w : writer.writes) outcome.write_sizes.push_back(w.size());
    return outcome;
}

TEST(StreamWrite, ReadyItemsShareWritesUpToTheLimit) {
    const std::size_t small = framed_size(10);
    // Framing adds a few bytes, so one such item stays below the limit and two together pass it.
    // With {big, big, 10} the third therefore starts a second write.
    const std::size_t big = kStreamWriteBytes / 2;
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {"three small items", {10, 10, 10}, {3 * small}},
        // The second reaches the limit: the cut comes after it, whole.
        {"the item that reaches the limit closes the write", {big, big, 10},
         {2 * framed_size(big), small}},
        {"one item above the limit goes alone", {kStreamWriteBytes + 5, 10},
         {framed_size(kStreamWriteBytes + 5), small}},
    };
    for (const auto& c : cases) {
        const auto outcome = write_ready(c.sizes);
        EXPECT_EQ(outcome.write_sizes, c.writes) << c.what;
        ASSERT_TRUE(outcome.status) << c.what;
        // No status was queued in these cases; a stream that simply closes must end as Ok.
        EXPECT_EQ(outcome.status->code, StatusCode::Ok) << c.what;
    }
}

TEST(StreamWrite, AStatusBehindDataIsLeftForTheTrailers) {
    const auto outcome = write_ready({10, 10}, Status{StatusCode::NotFound, "gone", {}});
    // Both items still go out in one write, and the status adds no bytes to it. The braces make a
    // list of one size; parentheses would make that many zeros.
    EXPECT_EQ(outcome.write_sizes, std::vector<std::size_t>{2 * framed_size(10)});
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(outcome.status->code, StatusCode::NotFound);
    EXPECT_EQ(outcome.status->message, "gone");
}

// A stream whose items are all queued before the writer runs: 2000 lists
// of one text each, about 200 KB, so that writes are cut several times.
Task<StreamCallResult> many_ready_items(CallRequest) {
    constexpr int kItems = 2000;
    // Nothing reads before the reply is returned, so the channel must hold all items at once; a
    // smaller one would make try_send fail.
    auto [sender, reply] = make_reply_stream(kItems + 1);
    for (int i = 0; i < kItems; ++i) {
        auto item = std::make_unique<tavrin::StringList>();
        // Four padded digits make the first nine characters, such as "item-0042", the unique part
        // that the client compares. The 80 letters only add bulk.
        item->add_values(fmt::format("item-{:04}-{}", i, std::string(80, 'x')));
        StreamResult result(std::move(item));
        EXPECT_EQ(sender.try_send(result), TrySend::Sent);
    }
    // `reply` is a structured binding, which is not moved implicitly on return, hence the
    // std::move. The sender goes away with the coroutine, which ends the stream once the queued
    // items are read.
    co_return std::move(reply);
}

// Compares the whole list, so a lost, repeated or swapped item shows. On a mismatch it prints the
// count and the first three items.
constexpr const char* kStreamClient = R"(
import sys
sys.path.insert(0, sys.argv[1])
import grpc
import tavrin_pb2 as pb, tavrin_pb2_grpc

stub = tavrin_pb2_grpc.TavrinFileSrvStub(grpc.insecure_channel(sys.argv[2]))
items = [reply.values[0][:9] for reply in stub.LocalGetSubFiles(pb.LocalGetSubFilesRequest(), timeout=30)]
expected = ['item-%04d' % i for i in range(2000)]
print('ok' if items == expected else 'got %d items: %s' % (len(items), items[:3]))
)";

TEST(StreamWrite, APythonClientReadsEveryGatheredItemInOrder) {
    namespace fs = std::filesystem;
    if (grpc_test::shell("/usr/bin/python3 -c 'import grpc; print(1)' 2>/dev/null").out != "1\n" ||
        !fs::exists("/usr/bin/grpc_python_plugin")) {
        GTEST_SKIP() << "python3-grpcio or grpc_python_plugin missing";
    }
    auto service = std::make_shared<Service>();
    // The name must be the method the client script calls, since the stub decodes each item as
    // that method's reply type.
    service->add_server_stream("LocalGetSubFiles", many_ready_items);
    grpc_test::ApiServer server(service);
    ASSERT_NE(server.port(), 0);
    // TAVRIN_HOME must be set for the run. The subdirectory keeps the stubs and script apart from
    // other files there.
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "stream-write";
    const fs::path stubs = home / "stubs";
    fs::create_directories(stubs);
    const fs::path proto = fs::path(__FILE__).parent_path().parent_path().parent_path() / "proto";
    auto generated = grpc_test::shell(fmt::format(
        "protoc -I '{0}' --python_out='{1}' --grpc_out='{1}' "
        "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin '{0}/tavrin.proto' 2>&1",
        proto.string(), stubs.string()));
    ASSERT_EQ(generated.exit_code, 0) << generated.out;
    // The temporary stream closes here, so Python reads a complete script.
    std::ofstream(home / "client.py") << kStreamClient;
    auto ran = grpc_test::shell(fmt::format("/usr/bin/python3 '{}' '{}' '127.0.0.1:{}' 2>&1",
                                            (home / "client.py").string(), stubs.string(), server.port()));
    EXPECT_EQ(ran.exit_code, 0) << ran.out;
    // The output includes stderr, so a warning from Python would fail this comparison as well as a
    // wrong list.
    EXPECT_EQ(ran.out, "ok\n");
}

}  // namespace
