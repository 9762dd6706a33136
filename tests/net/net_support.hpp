// Test kit of the HTTP server tests: a listener on 127.0.0.1 run on the main
// runtime, external clients (curl, nghttp, openssl), a raw socket client and
// a small HTTP/2 client over nghttp2 for the frame-level cases.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/listener.hpp"

struct nghttp2_session;

namespace cloudapi::net::testing {

using cloudapi::kit::VoidResult;

// Long enough never to cut a healthy test; only keeps a broken one from
// hanging.
inline constexpr auto kPatience = std::chrono::seconds(60);

// A certificate for 127.0.0.1 and its key, made once per test binary.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
const TestCertificate& test_certificate();
TlsContext test_tls_context();

class TestServer {
public:
    explicit TestServer(Handler handler, bool tls = false, Limits limits = Limits());
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Closes the listener and its connections; waits until run() returned
    // and gives its result.
    VoidResult stop();

private:
    std::optional<Listener> listener_;
    std::future<VoidResult> done_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program with its arguments (no shell), capturing both outputs.
CommandResult run_command(const std::vector<std::string>& args);

// A file of `size` pseudo-random bytes in the test's temporary folder.
std::filesystem::path make_data_file(const std::string& name, std::size_t size);
std::string read_file(const std::filesystem::path& path);

// Blocking plain-socket client.
class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    void send(const std::string& bytes);
    // Sends `size` bytes made by `byte_at(offset)` without blocking until
    // the connection takes no more for a while (or, with `until_done`,
    // waiting as long as needed); the number of bytes sent.
    std::size_t send_until_stalled(std::size_t size, const std::function<char(std::size_t)>& byte_at,
                                   bool until_done = false);
    // Everything until the server closes the connection (or kPatience).
    std::string read_until_close();
    // Whether read_until_close() ended at the server's end of stream.
    bool closed() const { return closed_; }
    // Reads until `marker` has arrived; what came so far.
    std::string read_until(const std::string& marker);
    void close();
    // Half-closes: the server reads the end of the stream, replies still
    // arrive.
    void end_sending();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
    bool closed_ = false;
};

// A minimal HTTP/2 client over nghttp2 on a blocking socket, for what curl
// and nghttp cannot do on demand (hold back window updates, reset a stream,
// feed a body at will).
class H2Client {
public:
    struct Options {
        // The client's receive window; with manual_consume the client
        // acknowledges response bytes only through consume().
        std::uint32_t window = 65535;
        bool manual_consume = false;
        // ALPN "h2" over TLS instead of prior knowledge over TCP.
        bool tls = false;
        // Request bodies wait for release_body() before their first byte.
        bool hold_bodies = false;
    };
    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;
        std::map<std::string, std::string> trailers;
        std::string body;
        bool closed = false;
        std::uint32_t error_code = 0;
    };

    H2Client(std::uint16_t port, Options options);
    ~H2Client();

    // Opens a stream. With `body_size` set, the request body is that many
    // bytes of a fixed pattern, sent as flow control allows.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    std::int32_t request(const std::string& method, const std::string& path,
                         std::optional<std::size_t> body_size = std::nullopt, const Fields& fields = {});
    // Sends what is queued, then waits up to `wait` for input and
    // processes it; false once the connection is gone.
    bool pump(std::chrono::milliseconds wait = std::chrono::milliseconds(50));
    // Pumps until `done()` holds; false on connection loss or kPatience.
    bool pump_until(const std::function<bool()>& done);
    // Sends a PING and pumps until its acknowledgement: everything the
    // server sent before has been processed.
    bool round_trip();
    void reset(std::int32_t stream_id);
    // Lets a held request body go (see Options::hold_bodies).
    void release_body(std::int32_t stream_id);
    void consume(std::int32_t stream_id, std::size_t size);
    // Sends what is queued, then half-closes (plain connections): from then
    // on what the client would send is dropped.
    void end_sending();

    const Response& response(std::int32_t stream_id) { return responses_[stream_id]; }
    std::size_t body_sent(std::int32_t stream_id) { return sent_[stream_id]; }
    std::int32_t send_window(std::int32_t stream_id) const;
    std::size_t received_unconsumed() const { return unconsumed_; }
    bool goaway_received() const { return goaway_; }

    // Callbacks of nghttp2 reach the client through these.
    struct Access;

private:
    bool flush();

    Options options_;
    struct Transport;
    std::unique_ptr<Transport> transport_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Response> responses_;
    std::map<std::int32_t, std::size_t> sent_;
    std::map<std::int32_t, std::size_t> body_size_;
    std::set<std::int32_t> held_;
    std::size_t unconsumed_ = 0;
    bool ping_acked_ = false;
    bool goaway_ = false;
    bool dead_ = false;
    bool sending_ended_ = false;
};

// The pattern byte at `offset` of an H2Client request body.
char body_pattern(std::size_t offset);

}  // namespace cloudapi::net::testing
