/*
 * Gives the gRPC tests their tools: a response writer that keeps everything in memory, a server on
 * a loopback port, and helpers to run commands and read files. The writer's methods fill its
 * public fields and report success at once, so a test can inspect the answer after the call. The
 * server accepts connections from its constructor until its destructor closes the listener.
 */
#include "grpc/grpc_support.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <sys/wait.h>

#include "grpc_server/grpc_web.hpp"
#include "kit/runtime.hpp"

namespace grpc_test {

using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;

Task<VoidResult> RecordingWriter::send_head(net::ResponseHead h) {
    head = std::move(h);
    co_return VoidResult{};
}

// Appends, so frames written separately end up joined in one body.
Task<VoidResult> RecordingWriter::write(net::Bytes chunk) {
    body += chunk;
    co_return VoidResult{};
}

Task<VoidResult> RecordingWriter::finish() {
    ended = true;
    co_return VoidResult{};
}

Task<VoidResult> RecordingWriter::finish(net::HeaderMap t) {
    trailers = std::move(t);
    ended = true;
    co_return VoidResult{};
}

// Only this overload sets trailers_only, which is how tests tell a one-step answer from a stream
// that was opened and finished.
Task<VoidResult> RecordingWriter::respond(net::ResponseHead h, net::Bytes b) {
    head = std::move(h);
    body = std::move(b);
    trailers_only = true;
    ended = true;
    co_return VoidResult{};
}

Task<VoidResult> RecordingWriter::respond(std::uint16_t status) {
    net::ResponseHead h;
    h.status = status;
    head = std::move(h);
    ended = true;
    co_return VoidResult{};
}

namespace {

// Takes the listener by value, so the coroutine frame holds its own object while it runs.
Task<void> run_listener(net::Listener listener) {
    co_await listener.run();
}

}  // namespace

ApiServer::ApiServer(std::shared_ptr<const cloudapi::grpc_server::Service> service) {
    // Port 0 lets the system pick a free port, which is read back after binding. If binding fails,
    // listener_ stays empty and nothing is spawned.
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto bound = net::Listener::bind(cloudapi::kit::main_runtime(), endpoint, nullptr,
                                     cloudapi::grpc_server::api_handler(std::move(service)));
    if (bound) {
        listener_ = std::move(*bound);
        port_ = listener_->local_endpoint().port();
        cloudapi::kit::main_runtime().spawn(run_listener(*listener_));
    }
}

ApiServer::~ApiServer() {
    if (listener_) {
        listener_->close();
    }
}

std::string ApiServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Captures standard output only. If the pipe cannot be opened, the default ShellRun is returned.
ShellRun shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A file that cannot be opened yields an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace grpc_test
