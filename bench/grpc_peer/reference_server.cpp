// The reference of bench/grpc_calls.sh: the same two methods as our server
// (GetSystemInfo, unary; GetSubFiles, a server stream) with the same replies,
// served by libgrpc++'s callback server on 127.0.0.1:<port> until killed.
// Usage: reference_server <port>
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "replies.hpp"
#include "tavrin.grpc.pb.h"

namespace {

// Each finished write starts the next one through next(), until the stream is complete or a write
// fails; either way Finish() is called once, and OnDone() then frees the object.
class SubFilesWriter final : public grpc::ServerWriteReactor<tavrin::SubFilesReply> {
public:
    // The first write starts before the handler has returned the reactor; gRPC holds it until the
    // reactor is bound to the call. The path is kept by value for the later messages.
    explicit SubFilesWriter(std::string path) : path_(std::move(path)) { next(); }

    void OnWriteDone(bool ok) override {
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client gone"));
            return;
        }
        next();
    }
    void OnDone() override { delete this; }

private:
    void next() {
        if (sent_ == grpc_bench::kStreamMessages) {
            Finish(grpc::Status::OK);
            return;
        }
        // fill_sub_files() appends, so without this the second message would carry 40 files
        // instead of 20.
        reply_.Clear();
        grpc_bench::fill_sub_files(reply_, path_, sent_++);
        // The message must stay untouched until OnWriteDone(), which is why it is a member and
        // refilled only from there.
        StartWrite(&reply_);
    }

    std::string path_;
    tavrin::SubFilesReply reply_;
    int sent_ = 0;
};

class BenchService final : public tavrin::TavrinFileSrv::CallbackService {
    grpc::ServerUnaryReactor* GetSystemInfo(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty*,
                                            tavrin::SystemInfoResult* reply) override {
        grpc_bench::fill_system_info(*reply);
        // The default reactor belongs to the context, so nothing here deletes it.
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    grpc::ServerWriteReactor<tavrin::SubFilesReply>* GetSubFiles(
        grpc::CallbackServerContext*, const tavrin::ListSubFileRequest* request) override {
        // Not a leak: the writer deletes itself in OnDone().
        return new SubFilesWriter(request->path());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    // Declared before the server, so it is destroyed after it; the server refers to the service
    // without owning it.
    BenchService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "reference_server: cannot listen on port %s\n", argv[1]);
        return 1;
    }
    server->Wait();
    return 0;
}
