// Independent clients against the API on a loopback port: Debian's
// python3-grpcio with stubs generated from tavrin.proto, and curl sending
// hand-framed gRPC-web bodies over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <strings.h>
#include <google/protobuf/wrappers.pb.h>

#include "grpc/grpc_support.hpp"
#include "tavrin.pb.h"

namespace {

using cloudapi::kit::Task;

namespace fs = std::filesystem;
using namespace cloudapi;
using cloudapi::grpc_server::CallReply;
using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::EndOfMessages;
using cloudapi::grpc_server::MessagePtr;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::StreamCall;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::StreamResult;
using cloudapi::grpc_server::StreamSender;
using cloudapi::grpc_server::make_reply_stream;
using cloudapi::grpc_server::start_producer;
using namespace std::string_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Three steps up from tests/grpc/peers_test.cpp reach the project's top folder, so the source tree
// must still be where it was compiled.
const fs::path kProtoDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "proto";

// Set when the coroutine frame that holds it goes away.
struct EndMark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~EndMark() { ended->store(true); }
};

std::shared_ptr<std::atomic<bool>> endless_stream_ended = std::make_shared<std::atomic<bool>>(false);

// The producer of the plain streams: three items, or items until the client goes.
Task<void> send_items(StreamSender sender, bool endless, std::shared_ptr<std::atomic<bool>> ended) {
    // Lives in the coroutine frame, so the flag is set both when the loop ends and when the frame
    // is destroyed while suspended in send.
    EndMark mark{std::move(ended)};
    for (int i = 0; endless || i < 3; ++i) {
        auto item = std::make_unique<tavrin::PushMessageItem>();
        // Types alternate 0, 1, 0 over three items; the gRPC-web stream test expects exactly
        // these.
        item->set_message_type(static_cast<tavrin::PushMessageType>(i % 2));
        StreamResult result(std::move(item));
        // False once the stream's reader has gone; for an endless stream it is the loop's one way
        // out.
        bool sent = co_await sender.send(std::move(result));
        if (!sent) {
            break;
        }
    }
}

// The senders of the quiet streams still open; a release call sends each
// one item and closes it.
std::mutex quiet_mutex;
// Guarded by quiet_mutex. Keeping a sender here is what holds its stream open: once it is
// destroyed, the client sees the end.
std::vector<StreamSender> quiet_senders;

Task<void> release_quiet_streams() {
    // Swapped out under the lock and used after it, since the coroutine may suspend in send and
    // must not hold a mutex while it does. A second release finds the list empty. The streams
    // close when this vector is destroyed, after the items have been sent.
    std::vector<StreamSender> senders;
    {
        std::lock_guard lock(quiet_mutex);
        senders.swap(quiet_senders);
    }
    for (const auto& sender : senders) {
        auto item = std::make_unique<tavrin::PushMessageItem>();
        item->set_message_type(tavrin::PushMessageType(1));
        StreamResult result(std::move(item));
        co_await sender.send(std::move(result));
    }
}

// PushMessage by its "x-mode" header: "quiet" opens the stream and sends
// nothing until a release; "refused" answers a status in place of a stream;
// "status-first" is a stream whose first result is a status; "endless"
// sends until the client goes; no mode sends three items.
Task<StreamCallResult> push_messages(CallRequest request) {
    const auto mode = request.metadata.get("x-mode");
    if (mode == "refused") {
        // Returned before any stream or metadata exists, so the client gets the status without the
        // x-stream field.
        co_return std::unexpected(Status{StatusCode::FailedPrecondition, "refused", {}});
    }
    auto [sender, reply] = make_reply_stream(1);
    // Marks the head: a client that sees x-stream was sent the reply's own metadata, which is how
    // the tests tell a stream's head from a lone status.
    reply.metadata.add("x-stream", "open");
    if (mode == "quiet") {
        std::lock_guard lock(quiet_mutex);
        quiet_senders.push_back(std::move(sender));
    } else if (mode == "status-first") {
        StreamResult result(Status{StatusCode::Aborted, "stop", {}});
        // Put in before the reply is returned, so this status is the first thing the stream's
        // reader meets. The sender is dropped when the handler returns, and nothing follows.
        sender.try_send(result);
    } else {
        const bool endless = mode == "endless";
        // A stream of three items gets a flag of its own that nobody reads, so its end cannot pass
        // for the end of the endless one.
        auto ended = endless ? endless_stream_ended : std::make_shared<std::atomic<bool>>();
        // send_items takes over the sender, leaving the handler free to return the reply while
        // items are still being produced.
        co_await start_producer(send_items(std::move(sender), endless, std::move(ended)));
    }
    co_return std::move(reply);
}

std::shared_ptr<const Service> test_service() {
    auto service = std::make_shared<Service>();
    service->add_server_stream("PushMessage", push_messages);
    // The total length of the buffers written.
    service->add_client_stream("WriteToFileStream", [](StreamCall call) -> Task<CallResult> {
        // Adds up buffer sizes until the end marker: buffers of 3, 0 and 40000 bytes give 40003,
        // and a stream with no message gives 0.
        std::uint64_t total = 0;
        for (;;) {
            auto item = co_await call.messages.next();
            if (auto* status = std::get_if<Status>(&item)) {
                co_return std::unexpected(std::move(*status));
            }
            if (std::holds_alternative<EndOfMessages>(item)) {
                break;
            }
            total += static_cast<tavrin::WriteFileRequest&>(*std::get<MessagePtr>(item)).buffer().size();
        }
        auto reply = std::make_unique<google::protobuf::UInt64Value>();
        reply->set_value(total);
        CallReply answer{{}, std::move(reply)};
        co_return answer;
    });
    // Also releases the quiet streams, asked with "x-mode: release".
    service->add_unary("GetSystemInfo", [](CallRequest request) -> Task<CallResult> {
        if (request.metadata.get("x-mode") == "release") {
            co_await release_quiet_streams();
        }
        // An empty message takes no bytes, which is why the gRPC-web tests expect a reply frame of
        // five zero bytes.
        CallReply reply{{}, std::make_unique<tavrin::SystemInfoResult>()};
        co_return reply;
    });
    return service;
}

class PeersTest : public ::testing::Test {
protected:
    // Each test gets its own server; the quiet senders and the endless flag are process-wide and
    // carry over.
    PeersTest() : server_(test_service()), home_(std::getenv("TAVRIN_HOME")) {}

    grpc_test::ApiServer server_;
    fs::path home_;
};

// Prints a line for each case, a key, a space and the outcome, which the test reads back into a
// map. Its arguments are the folder of the generated stubs and the server's address. The oversize
// message is one tag byte, four length bytes and 4194300 bytes of x, in all 4194305, one above the
// limit. The raw and unknown calls have no serializer, so their bytes go out as given. The quiet
// head is awaited on a daemon thread for ten seconds at most; if it fails to come, the script
// prints none.
constexpr const char* kClient = R"(
import sys, threading
sys.path.insert(0, sys.argv[1])
import grpc
import tavrin_pb2, tavrin_pb2_grpc
from google.protobuf import empty_pb2

channel = grpc.insecure_channel(sys.argv[2])
stub = tavrin_pb2_grpc.TavrinFileSrvStub(channel)

def outcome(call):
    try:
        call()
        return 'OK'
    except grpc.RpcError as error:
        return error.code().name + ' ' + (error.details() or '')

oversize = b'\x0a' + bytes([0x80, 0x80, 0x80, 0x02]) + b'x' * (4194305 - 5)
print('system', outcome(lambda: stub.GetSystemInfo(empty_pb2.Empty(), timeout=20)))
print('unbuilt', outcome(lambda: stub.GetToken(tavrin_pb2.GetTokenRequest(), timeout=20)))
unknown = channel.unary_unary('/tavrin.TavrinFileSrv/NoSuchMethod')
print('unknown', outcome(lambda: unknown(b'', timeout=20)))
raw = channel.unary_unary('/tavrin.TavrinFileSrv/GetSystemInfo')
print('oversize', outcome(lambda: raw(oversize, timeout=20)))
print('stream', len(list(stub.PushMessage(empty_pb2.Empty(), timeout=20))))
endless = stub.PushMessage(empty_pb2.Empty(), metadata=(('x-mode', 'endless'),))
next(endless); next(endless)
endless.cancel()
print('cancelled', outcome(lambda: next(endless)))
writes = (tavrin_pb2.WriteFileRequest(buffer=b'x' * n) for n in (3, 0, 40000))
# A quiet stream shows its head before any item; the release sends one.
quiet = stub.PushMessage(empty_pb2.Empty(), metadata=(('x-mode', 'quiet'),), timeout=20)
head = []
waiter = threading.Thread(target=lambda: head.append(dict(quiet.initial_metadata())), daemon=True)
waiter.start()
waiter.join(10)
print('quiet_head', head[0].get('x-stream', 'absent') if head else 'none')
stub.GetSystemInfo(empty_pb2.Empty(), metadata=(('x-mode', 'release'),), timeout=20)
print('quiet_items', [item.message_type for item in quiet])
# A status in place of the stream comes without a head (trailers-only);
# a status as the stream's first result comes after it.
for mode in ('refused', 'status-first'):
    call = stub.PushMessage(empty_pb2.Empty(), metadata=(('x-mode', mode),), timeout=20)
    result = outcome(lambda: list(call))
    print(mode, result, 'head=' + dict(call.initial_metadata()).get('x-stream', 'absent'))
print('written', stub.WriteToFileStream(writes, timeout=20).value)
print('written_none', stub.WriteToFileStream(iter(()), timeout=20).value)
)";

TEST_F(PeersTest, PythonGrpcClient) {
    if (grpc_test::shell(fmt::format("{} -c 'import grpc; print(1)' 2>/dev/null", kPython)).out != "1\n" ||
        !fs::exists("/usr/bin/grpc_python_plugin")) {
        GTEST_SKIP() << "python3-grpcio or grpc_python_plugin missing";
    }
    ASSERT_NE(server_.port(), 0);
    const fs::path stubs = home_ / "stubs";
    fs::create_directories(stubs);
    // {0} is the folder of the .proto file and {1} the output folder for messages and stubs alike,
    // since the stub module imports the message module by name.
    auto generated = grpc_test::shell(fmt::format(
        "protoc -I '{0}' --python_out='{1}' --grpc_out='{1}' "
        "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin '{0}/tavrin.proto' 2>&1",
        kProtoDir.string(), stubs.string()));
    ASSERT_EQ(generated.exit_code, 0) << generated.out;
    const fs::path script = home_ / "client.py";
    std::ofstream(script) << kClient;
    auto run = grpc_test::shell(fmt::format("{} '{}' '{}' '127.0.0.1:{}' 2>&1", kPython,
                                            script.string(), stubs.string(), server_.port()));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::map<std::string, std::string> outcomes;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Split at the first space, so the outcome may hold spaces itself. A line without one
        // becomes key and value alike, because npos + 1 wraps to 0.
        auto space = line.find(' ');
        outcomes[line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_EQ(outcomes["system"], "OK") << run.out;
    // The blank after the code belongs to the value: the script adds it even when the status has
    // no details. A missing key reads as an empty string and fails too.
    EXPECT_EQ(outcomes["unbuilt"], "UNIMPLEMENTED ") << run.out;
    EXPECT_EQ(outcomes["unknown"], "UNIMPLEMENTED ") << run.out;
    EXPECT_EQ(outcomes["oversize"],
              "OUT_OF_RANGE Error, decoded message length too large: found 4194305 bytes, the "
              "limit is: 4194304 bytes")
        << run.out;
    EXPECT_EQ(outcomes["stream"], "3") << run.out;
    EXPECT_EQ(outcomes["cancelled"], "CANCELLED Locally cancelled by application!") << run.out;
    EXPECT_EQ(outcomes["quiet_head"], "open") << run.out;
    EXPECT_EQ(outcomes["quiet_items"], "[1]") << run.out;
    EXPECT_EQ(outcomes["refused"], "FAILED_PRECONDITION refused head=absent") << run.out;
    EXPECT_EQ(outcomes["status-first"], "ABORTED stop head=open") << run.out;
    EXPECT_EQ(outcomes["written"], "40003") << run.out;
    EXPECT_EQ(outcomes["written_none"], "0") << run.out;
    // The endless stream's handler ends once its client has gone.
    for (int i = 0; i < 1000 && !endless_stream_ended->load(); ++i) {
        // The cancellation may reach the producer after the script has ended, so the flag is
        // polled, 1000 times 10 ms or about ten seconds at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(endless_stream_ended->load());
}

struct WebAnswer {
    int exit_code = -1;
    std::string status_and_type;
    std::string body;
    std::string headers;

    // The value of a response header field, empty when absent.
    std::string header(const std::string& name) const {
        // Takes the first line whose name matches without regard to case. A status line such as
        // HTTP/1.1 200 OK has no colon and is passed over.
        std::istringstream lines(headers);
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // Header lines end in \r\n and getline leaves the \r, which goes here. For a blank
                // value find_last_not_of gives npos, and npos + 1 is 0, so everything is erased.
                value.erase(value.find_last_not_of("\r ") + 1);
                return value;
            }
        }
        return {};
    }
};

class GrpcWebTest : public PeersTest {
protected:
    // Bodies go through files, since frames hold NUL bytes that a shell argument cannot carry;
    // standard output is left with the -w text alone. Options are put between single quotes, so
    // they must not contain one. The next call reuses the file names, hence the contents are read
    // before returning.
    WebAnswer post(const std::vector<std::string>& options, const std::string& path,
                   const std::string& body) {
        const fs::path request = home_ / "request.bin";
        const fs::path answer = home_ / "answer.bin";
        const fs::path headers = home_ / "headers.txt";
        std::ofstream(request, std::ios::binary) << body;
        std::string command = "curl -s";
        for (const auto& option : options) {
            command += " '" + option + "'";
        }
        command += fmt::format(" --data-binary '@{}' -o '{}' -D '{}' -w '%{{http_code}} %{{content_type}}' '{}'",
                               request.string(), answer.string(), headers.string(), server_.url(path));
        auto run = grpc_test::shell(command);
        return {run.exit_code, run.out, grpc_test::read_file(answer.string()),
                grpc_test::read_file(headers.string())};
    }
};

TEST_F(GrpcWebTest, BinaryAndTextCallsOverBothProtocols) {
    // The length is passed because the bytes are all NUL: flag 0, then a four-byte length of 0.
    const std::string empty_frame("\0\0\0\0\0", 5);
    // Trailers travel as the last frame of the body: flag 0x80, then the length 0x0f, as
    // "grpc-status:0" has 13 characters and \r\n adds two.
    const std::string ok_trailers = "\x80\0\0\0\x0fgrpc-status:0\r\n"s;
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        auto binary = post({protocol, "-H", "content-type: application/grpc-web+proto"},
                           "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
        EXPECT_EQ(binary.status_and_type, "200 application/grpc-web+proto") << protocol;
        EXPECT_EQ(binary.body, empty_frame + ok_trailers) << protocol;

        auto text = post({protocol, "-H", "content-type: application/grpc-web-text"},
                         "/tavrin.TavrinFileSrv/GetSystemInfo", "AAAAAAA=");
        EXPECT_EQ(text.status_and_type, "200 application/grpc-web-text+proto") << protocol;
        // Each frame is encoded by itself: AAAAAAA= is the five zero bytes with padding, and the
        // trailer frame starts base64 afresh at gAAAAA9n, which is 80 00 00 00 0f and the letter
        // g.
        EXPECT_EQ(text.body, "AAAAAAA=gAAAAA9ncnBjLXN0YXR1czowDQo=") << protocol;

        // A status alone stays trailers-only: in the head, with no body.
        auto unbuilt = post({protocol, "-H", "content-type: application/grpc-web"},
                            "/tavrin.TavrinFileSrv/GetToken", empty_frame);
        EXPECT_EQ(unbuilt.status_and_type, "200 application/grpc-web+proto") << protocol;
        EXPECT_EQ(unbuilt.header("grpc-status"), "12") << protocol << unbuilt.headers;
        EXPECT_EQ(unbuilt.body, "") << protocol;

        auto unbuilt_text = post({protocol, "-H", "content-type: application/grpc-web-text+proto"},
                                 "/tavrin.TavrinFileSrv/GetToken", "AAAAAAA=");
        EXPECT_EQ(unbuilt_text.status_and_type, "200 application/grpc-web-text+proto") << protocol;
        EXPECT_EQ(unbuilt_text.header("grpc-status"), "12") << protocol << unbuilt_text.headers;
        EXPECT_EQ(unbuilt_text.body, "") << protocol;

        auto not_post = post({protocol, "-X", "PUT", "-H", "content-type: application/grpc-web"},
                             "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
        EXPECT_EQ(not_post.status_and_type.substr(0, 3), "405") << protocol;
    }
    auto plain_http1 = post({"--http1.1", "-H", "content-type: application/grpc"},
                            "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
    EXPECT_EQ(plain_http1.status_and_type.substr(0, 3), "400");
}

TEST_F(GrpcWebTest, ServerStreamsOverBothProtocols) {
    const std::string empty_frame("\0\0\0\0\0", 5);
    // Message types 0, 1 and 0. A field at its default is not written, so type 0 is an empty
    // message; type 1 is the two bytes 08 01, hence the length 2.
    const std::string items = "\0\0\0\0\0"s + "\0\0\0\0\x02\x08\x01"s + "\0\0\0\0\0"s;
    struct Case {
        std::string mode;
        std::string body;
        std::string head_status;
        std::string head_message;
    };
    // The trailer length 0x23 is 35: 16 bytes for the status line and 19 for the message line,
    // each with its \r\n. Codes 9 and 10 are FailedPrecondition and Aborted.
    const std::vector<Case> cases = {
        {"", items + "\x80\0\0\0\x0fgrpc-status:0\r\n"s, "", ""},
        // A status in place of the stream: trailers-only.
        {"refused", "", "9", "refused"},
        // A status as the stream's first result: a head, then the status as
        // the trailer frame.
        {"status-first", "\x80\0\0\0\x23grpc-status:10\r\ngrpc-message:stop\r\n"s, "", ""},
    };
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        for (const auto& c : cases) {
            auto answer = post({protocol, "-H", "content-type: application/grpc-web", "-H", "x-mode: " + c.mode},
                               "/tavrin.TavrinFileSrv/PushMessage", empty_frame);
            const std::string name = protocol + " " + c.mode;
            EXPECT_EQ(answer.status_and_type, "200 application/grpc-web+proto") << name;
            EXPECT_EQ(answer.body, c.body) << name;
            EXPECT_EQ(answer.header("grpc-status"), c.head_status) << name << answer.headers;
            EXPECT_EQ(answer.header("grpc-message"), c.head_message) << name << answer.headers;
            // push_messages adds x-stream after its refusal branch, so the field is absent exactly
            // where the head carries a status.
            EXPECT_EQ(answer.header("x-stream"), c.head_status.empty() ? "open" : "") << name;
        }
    }
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        out += fmt::format("{:02x}", byte);
    }
    return out;
}

// Reads the head of a quiet stream over HTTP/1.1 before any item exists,
// then releases the stream and reads its body; then leaves a second quiet
// stream by closing its connection.
constexpr const char* kQuietWebClient = R"(
import http.client, sys

port = int(sys.argv[1])

def web_call(path, mode):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    connection.request('POST', path, body=b'\0\0\0\0\0',
                       headers={'content-type': 'application/grpc-web+proto', 'x-mode': mode})
    return connection, connection.getresponse()

try:
    _, quiet = web_call('/tavrin.TavrinFileSrv/PushMessage', 'quiet')
    print('head', quiet.status, quiet.getheader('content-type'), quiet.getheader('x-stream'))
except TimeoutError:
    print('head none')
    sys.exit(0)
_, release = web_call('/tavrin.TavrinFileSrv/GetSystemInfo', 'release')
print('release', release.status, release.read().hex())
print('body', quiet.read().hex())
# A client that leaves a quiet stream: its producer's sends must fail.
connection, abandoned = web_call('/tavrin.TavrinFileSrv/PushMessage', 'quiet')
print('abandoned', abandoned.status)
connection.sock.close()
)";

TEST_F(GrpcWebTest, QuietStreamShowsItsHeadBeforeAnyItemOverHttp1) {
    ASSERT_NE(server_.port(), 0);
    const fs::path script = home_ / "quiet_web.py";
    std::ofstream(script) << kQuietWebClient;
    auto run = grpc_test::shell(fmt::format("{} '{}' {} 2>&1", kPython, script.string(), server_.port()));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::istringstream lines(run.out);
    std::string head;
    std::string release;
    std::string body;
    // The lines come in the order of the script's steps. If the head does not arrive in time, the
    // script prints "head none" and still exits with 0, so it is the comparison of head that
    // reports it.
    std::getline(lines, head);
    std::getline(lines, release);
    std::getline(lines, body);
    EXPECT_EQ(head, "head 200 application/grpc-web+proto open") << run.out;
    EXPECT_EQ(release.substr(0, 12), "release 200 ") << run.out;
    // One item (message type 1), then the trailer frame of status 0.
    EXPECT_EQ(body, "body 00000000020801800000000f" + hex("grpc-status:0\r\n")) << run.out;
    std::string abandoned;
    std::getline(lines, abandoned);
    ASSERT_EQ(abandoned, "abandoned 200") << run.out;
    // The closed connection drops the stream: its sender finds it closed.
    std::vector<StreamSender> left;
    {
        // The release took the first stream's sender, so what is left belongs to the abandoned
        // one. Taking it out also keeps it from a later test's release.
        std::lock_guard lock(quiet_mutex);
        left.swap(quiet_senders);
    }
    ASSERT_EQ(left.size(), 1U);
    // The vector keeps the sender alive, so a closed state comes from the other end of the stream.
    // The server may take a while to notice the lost connection; about ten seconds are allowed.
    for (int i = 0; i < 1000 && !left.front().is_closed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(left.front().is_closed());
}

}  // namespace
