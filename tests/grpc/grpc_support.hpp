// Helpers of the gRPC tests: a response writer that records what a call
// answered, the API served on a loopback port, and program runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc_server/service.hpp"
#include "net/http_message.hpp"
#include "net/listener.hpp"

namespace grpc_test {

namespace net = cloudapi::net;

// Everything a handler wrote, in order.
class RecordingWriter : public net::ResponseWriter {
public:
    cloudapi::kit::Task<cloudapi::kit::VoidResult> send_head(net::ResponseHead head) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> write(net::Bytes chunk) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> finish() override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> finish(net::HeaderMap trailers) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> respond(net::ResponseHead head, net::Bytes body) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> respond(std::uint16_t status) override;
    bool head_sent() const override { return head.has_value(); }
    bool finished() const override { return ended; }

    std::optional<net::ResponseHead> head;
    net::Bytes body;
    net::HeaderMap trailers;
    bool trailers_only = false;
    bool ended = false;
};

// The API entry point with `service`, on 127.0.0.1 at a free port.
class ApiServer {
public:
    explicit ApiServer(std::shared_ptr<const cloudapi::grpc_server::Service> service);
    ~ApiServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    std::optional<net::Listener> listener_;
    std::uint16_t port_ = 0;
};

// Runs a shell command; its exit status and standard output.
struct ShellRun {
    int exit_code = -1;
    std::string out;
};
ShellRun shell(const std::string& command);

std::string read_file(const std::string& path);

}  // namespace grpc_test
