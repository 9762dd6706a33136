// The frames of gRPC replies as nghttp (nghttp2-client) sees them on the
// wire, against the API on a loopback port: a status with nothing before it
// is one HEADERS frame that ends the stream (trailers-only), also when a
// streaming handler gives it in place of its stream; a reply with a message,
// or a stream whose first result is a status, has its head and its trailers
// in HEADERS frames of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "grpc/grpc_support.hpp"
#include "tavrin.pb.h"

namespace {

using cloudapi::kit::Task;

namespace fs = std::filesystem;
using namespace cloudapi;
using cloudapi::grpc_server::CallReply;
using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::StreamCallResult;
using cloudapi::grpc_server::StreamResult;
using cloudapi::grpc_server::make_reply_stream;

std::string frame(unsigned flag, const std::string& message) {
    std::string out;
    out += static_cast<char>(flag);
    const auto length = static_cast<std::uint32_t>(message.size());
    out += static_cast<char>(length >> 24);
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
    return out + message;
}

std::shared_ptr<const Service> nghttp_service() {
    auto service = std::make_shared<Service>();
    service->add_unary("GetSystemInfo", [](CallRequest) -> Task<CallResult> {
        auto message = std::make_unique<tavrin::SystemInfoResult>();
        message->set_user_name("someone");
        CallReply reply{{}, std::move(message)};
        co_return reply;
    });
    // A status in place of the stream.
    service->add_server_stream("GetSubFiles", [](CallRequest) -> Task<StreamCallResult> {
        Status status;
        status.code = StatusCode::NotFound;
        status.message = "no such folder";
        co_return std::unexpected(std::move(status));
    });
    // A stream whose first result is a status.
    service->add_server_stream("LocalGetSubFiles", [](CallRequest) -> Task<StreamCallResult> {
        auto [sender, reply] = make_reply_stream(1);
        Status status;
        status.code = StatusCode::PermissionDenied;
        status.message = "not readable";
        StreamResult result(std::move(status));
        sender.try_send(result);
        co_return std::move(reply);
    });
    return service;
}

// The response frames nghttp received, in order: "HEADERS", "DATA", with
// "+END" when the frame ends the stream.
std::vector<std::string> received_frames(const std::string& out) {
    std::vector<std::string> frames;
    static const std::regex line(R"(recv (HEADERS|DATA) frame <[^>]*flags=0x([0-9a-f]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        bool end_stream = (std::stoul((*it)[2].str(), nullptr, 16) & 0x01) != 0;
        frames.push_back((*it)[1].str() + (end_stream ? "+END" : ""));
    }
    return frames;
}

class NghttpFramesTest : public ::testing::Test {
protected:
    NghttpFramesTest() : server_(nghttp_service()) {}

    grpc_test::ShellRun nghttp(const std::string& path, const std::string& body) {
        auto file = fs::path(std::getenv("TAVRIN_HOME")) / "nghttp-body.bin";
        std::ofstream(file, std::ios::binary) << body;
        return grpc_test::shell("nghttp -v -n -H 'content-type: application/grpc' -H 'te: trailers' -d '" +
                                file.string() + "' '" + server_.url(path) + "' 2>&1");
    }

    grpc_test::ApiServer server_;
};

TEST_F(NghttpFramesTest, StatusAloneIsTrailersOnlyAndRepliesKeepHeadAndTrailersApart) {
    if (grpc_test::shell("command -v nghttp").exit_code != 0) GTEST_SKIP() << "nghttp missing";
    tavrin::ListSubFileRequest listing;
    listing.set_path("/folder");
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        std::vector<std::string> frames;
        std::string status_line;
    };
    const std::vector<Case> cases = {
        {"method without a handler", "/tavrin.TavrinFileSrv/GetToken", frame(0, ""), {"HEADERS+END"},
         "grpc-status: 12"},
        {"unknown method", "/tavrin.TavrinFileSrv/NoSuchMethod", frame(0, ""), {"HEADERS+END"},
         "grpc-status: 12"},
        {"malformed frame", "/tavrin.TavrinFileSrv/GetSystemInfo", frame(2, ""), {"HEADERS+END"},
         "grpc-status: 13"},
        {"unary reply", "/tavrin.TavrinFileSrv/GetSystemInfo", frame(0, ""),
         {"HEADERS", "DATA", "HEADERS+END"}, "grpc-status: 0"},
        {"stream handler answering a status", "/tavrin.TavrinFileSrv/GetSubFiles",
         frame(0, listing.SerializeAsString()), {"HEADERS+END"}, "grpc-status: 5"},
        {"stream ended by a status first", "/tavrin.TavrinFileSrv/LocalGetSubFiles",
         frame(0, tavrin::LocalGetSubFilesRequest().SerializeAsString()), {"HEADERS", "HEADERS+END"},
         "grpc-status: 7"},
    };
    for (const auto& c : cases) {
        auto run = nghttp(c.path, c.body);
        ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.out;
        EXPECT_EQ(received_frames(run.out), c.frames) << c.name << "\n" << run.out;
        EXPECT_NE(run.out.find(c.status_line), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_NE(run.out.find("content-type: application/grpc"), std::string::npos) << c.name;
        // The status comes in the frame that ends the stream (nghttp prints
        // a frame's fields before the frame), never in a head before it.
        auto last_frame = run.out.rfind("recv HEADERS frame");
        ASSERT_NE(last_frame, std::string::npos) << c.name;
        auto frame_before = run.out.rfind(" frame <", last_frame - 1);
        auto status = run.out.find(c.status_line);
        EXPECT_LT(status, last_frame) << c.name << "\n" << run.out;
        EXPECT_TRUE(frame_before == std::string::npos || status > frame_before) << c.name << "\n" << run.out;
    }
}

}  // namespace
