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
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>

#include "grpc/grpc_support.hpp"
#include "tavrin.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace cloudapi;
using namespace cloudapi::grpc_server;
using namespace std::string_literals;

constexpr const char* kPython = "/usr/bin/python3";

const fs::path kProtoDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "proto";

// Set when the coroutine frame that holds it goes away.
struct EndMark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~EndMark() { ended->store(true); }
};

std::shared_ptr<std::atomic<bool>> endless_stream_ended = std::make_shared<std::atomic<bool>>(false);

std::shared_ptr<const Service> test_service() {
    auto service = std::make_shared<Service>();
    // Three items; or, asked with "x-mode: endless", items until the client goes.
    service->add_server_stream("PushMessage", [](CallRequest request, ReplyStream& replies) -> Task<Status> {
        const bool endless = request.metadata.get("x-mode") == "endless";
        EndMark mark{endless ? endless_stream_ended : std::make_shared<std::atomic<bool>>()};
        tavrin::PushMessageItem item;
        for (int i = 0; endless || i < 3; ++i) {
            item.set_message_type(static_cast<tavrin::PushMessageType>(i % 2));
            bool sent = co_await replies.send(item);
            if (!sent) {
                break;
            }
        }
        co_return Status{};
    });
    // The total length of the buffers written.
    service->add_client_stream("WriteToFileStream", [](StreamCall call) -> Task<CallResult> {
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
    service->add_unary("GetSystemInfo", [](CallRequest) -> Task<CallResult> {
        CallReply reply{{}, std::make_unique<tavrin::SystemInfoResult>()};
        co_return reply;
    });
    return service;
}

class PeersTest : public ::testing::Test {
protected:
    PeersTest() : server_(test_service()), home_(std::getenv("TAVRIN_HOME")) {}

    grpc_test::ApiServer server_;
    fs::path home_;
};

constexpr const char* kClient = R"(
import sys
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
        auto space = line.find(' ');
        outcomes[line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_EQ(outcomes["system"], "OK") << run.out;
    EXPECT_EQ(outcomes["unbuilt"], "UNIMPLEMENTED ") << run.out;
    EXPECT_EQ(outcomes["unknown"], "UNIMPLEMENTED ") << run.out;
    EXPECT_EQ(outcomes["oversize"],
              "OUT_OF_RANGE Error, decoded message length too large: found 4194305 bytes, the "
              "limit is: 4194304 bytes")
        << run.out;
    EXPECT_EQ(outcomes["stream"], "3") << run.out;
    EXPECT_EQ(outcomes["cancelled"], "CANCELLED Locally cancelled by application!") << run.out;
    EXPECT_EQ(outcomes["written"], "40003") << run.out;
    EXPECT_EQ(outcomes["written_none"], "0") << run.out;
    // The endless stream's handler ends once its client has gone.
    for (int i = 0; i < 1000 && !endless_stream_ended->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(endless_stream_ended->load());
}

struct WebAnswer {
    int exit_code = -1;
    std::string status_and_type;
    std::string body;
};

class GrpcWebTest : public PeersTest {
protected:
    WebAnswer post(const std::vector<std::string>& options, const std::string& path,
                   const std::string& body) {
        const fs::path request = home_ / "request.bin";
        const fs::path answer = home_ / "answer.bin";
        std::ofstream(request, std::ios::binary) << body;
        std::string command = "curl -s";
        for (const auto& option : options) {
            command += " '" + option + "'";
        }
        command += fmt::format(" --data-binary '@{}' -o '{}' -w '%{{http_code}} %{{content_type}}' '{}'",
                               request.string(), answer.string(), server_.url(path));
        auto run = grpc_test::shell(command);
        return {run.exit_code, run.out, grpc_test::read_file(answer.string())};
    }
};

TEST_F(GrpcWebTest, BinaryAndTextCallsOverBothProtocols) {
    const std::string empty_frame("\0\0\0\0\0", 5);
    const std::string ok_trailers = "\x80\0\0\0\x0fgrpc-status:0\r\n"s;
    const std::string unimplemented_trailers = "\x80\0\0\0\x10grpc-status:12\r\n"s;
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        auto binary = post({protocol, "-H", "content-type: application/grpc-web+proto"},
                           "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
        EXPECT_EQ(binary.status_and_type, "200 application/grpc-web+proto") << protocol;
        EXPECT_EQ(binary.body, empty_frame + ok_trailers) << protocol;

        auto text = post({protocol, "-H", "content-type: application/grpc-web-text"},
                         "/tavrin.TavrinFileSrv/GetSystemInfo", "AAAAAAA=");
        EXPECT_EQ(text.status_and_type, "200 application/grpc-web-text+proto") << protocol;
        EXPECT_EQ(text.body, "AAAAAAA=gAAAAA9ncnBjLXN0YXR1czowDQo=") << protocol;

        auto unbuilt = post({protocol, "-H", "content-type: application/grpc-web"},
                            "/tavrin.TavrinFileSrv/GetToken", empty_frame);
        EXPECT_EQ(unbuilt.status_and_type, "200 application/grpc-web+proto") << protocol;
        EXPECT_EQ(unbuilt.body, unimplemented_trailers) << protocol;

        auto unbuilt_text = post({protocol, "-H", "content-type: application/grpc-web-text+proto"},
                                 "/tavrin.TavrinFileSrv/GetToken", "AAAAAAA=");
        EXPECT_EQ(unbuilt_text.body, "gAAAABBncnBjLXN0YXR1czoxMg0K") << protocol;

        auto not_post = post({protocol, "-X", "PUT", "-H", "content-type: application/grpc-web"},
                             "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
        EXPECT_EQ(not_post.status_and_type.substr(0, 3), "405") << protocol;
    }
    auto plain_http1 = post({"--http1.1", "-H", "content-type: application/grpc"},
                            "/tavrin.TavrinFileSrv/GetSystemInfo", empty_frame);
    EXPECT_EQ(plain_http1.status_and_type.substr(0, 3), "400");
}

}  // namespace
