/*
 * Runs the server under test inside the test process and gives the tests several ways to talk to
 * it. TestServer starts the listener as a task on the main runtime, and a future carries the
 * result of run() back to stop(). RawClient polls its socket in short slices, so that kPatience
 * can end a wait. In H2Client the nghttp2 session does no I/O of its own: flush() writes what the
 * session has queued, and pump() feeds it received bytes, upon which the Access callbacks fill in
 * the client's fields. Nothing moves on an HTTP/2 connection between calls, so a test has to keep
 * pumping.
 */
#include "net/net_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "kit/runtime.hpp"

// POSIX leaves this declaration to the program; run_command() passes it on so that children
// inherit the environment of the test.
extern char** environ;

namespace cloudapi::net::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::fail;
using cloudapi::kit::main_runtime;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Holds the certificate, the data files and the captured output of commands alike, so names must
// not clash between them.
std::filesystem::path temp_folder() {
    const char* home = std::getenv("TAVRIN_HOME");
    return home ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
}

}  // namespace

const TestCertificate& test_certificate() {
    // A static local is initialized once even with several threads calling. If openssl fails, the
    // exception leaves it uninitialized and the next call tries again.
    static const TestCertificate certificate = [] {
        TestCertificate made{temp_folder() / "test-cert.pem", temp_folder() / "test-key.pem"};
        // -nodes leaves the key unencrypted, so it loads without a passphrase. The subjectAltName
        // is what lets a client that verifies the certificate accept the bare IP address in url().
        auto result = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                   made.key.string(), "-out", made.cert.string()});
        if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
        return made;
    }();
    return certificate;
}

TlsContext test_tls_context() {
    auto context = make_server_tls_context();
    context->use_certificate_chain_file(test_certificate().cert.string());
    context->use_private_key_file(test_certificate().key.string(), asio::ssl::context::pem);
    return context;
}

// Port 0 lets the kernel pick a free port, which is then read back from the bound listener. A
// failed bind throws, so a constructed TestServer has a listening socket and clients may connect
// at once.
TestServer::TestServer(Handler handler, bool tls, Limits limits) : tls_(tls) {
    auto bound = Listener::bind(main_runtime(), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                tls ? test_tls_context() : nullptr, std::move(handler), limits);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().display());
    listener_.emplace(*bound);
    port_ = listener_->local_endpoint().port();
    std::promise<VoidResult> finished;
    // The future has to be taken before the promise moves into the task.
    done_ = finished.get_future();
    // Listener and promise are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, while captures would die with the temporary lambda at the end of this statement.
    // The task runs on a copy of the listener, so close() on listener_ ends run() only because
    // copies stand for the same listener.
    main_runtime().spawn([](Listener listener, std::promise<VoidResult> promise) -> Task<void> {
        promise.set_value(co_await listener.run());
    }(*listener_, std::move(finished)));
}

// After an explicit stop() this second call returns at once with "already stopped".
TestServer::~TestServer() { stop(); }

// Dropping listener_ marks the server as stopped, which also protects done_, since a future gives
// its value only once. The caller's thread blocks here, so this must not be called from the thread
// that has to finish run().
VoidResult TestServer::stop() {
    if (!listener_) return fail(ErrorKind::InvalidInput, "already stopped");
    listener_->close();
    listener_.reset();
    if (done_.wait_for(kPatience) != std::future_status::ready) {
        // Recorded as a test failure as well, because the destructor discards the returned error.
        ADD_FAILURE() << "listener did not stop";
        return fail(ErrorKind::TimedOut, "listener did not stop");
    }
    return done_.get();
}

std::string TestServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Output goes to files instead of pipes, so a child that prints a lot cannot block on a full pipe
// while this function waits for it to exit.
CommandResult run_command(const std::vector<std::string>& args) {
    // Atomic, so calls from several threads in this process get different file names.
    static std::atomic<int> counter{0};
    int n = counter++;
    auto out_path = temp_folder() / ("cmd-" + std::to_string(n) + ".out");
    auto err_path = temp_folder() / ("cmd-" + std::to_string(n) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its standard input sees the end of it at once instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers lead into the strings of `args`, which outlive the spawn. `args` must not be
    // empty, as its first entry is the program, looked up in PATH.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    CommandResult result;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, hence strerror(rc) and not errno. The exit
    // code keeps its default of -1.
    if (rc != 0) {
        result.err = std::strerror(rc);
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the child's status would be lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that calls exit(3) gives 3, one killed by a signal gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

// The size is the seed, so equal sizes give equal bytes on every run, and files of the same size
// differ only in name.
std::filesystem::path make_data_file(const std::string& name, std::size_t size) {
    auto path = temp_folder() / name;
    std::mt19937 random(static_cast<unsigned>(size));
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Raw client.

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
    // Throws boost::system::system_error when refused; the listener tests use that to see that a
    // stopped server no longer accepts.
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

void RawClient::send(const std::string& bytes) {
    // The error is dropped, so a server that refuses a request and closes before reading all of it
    // does not make this throw; the reply decides the test.
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
}

namespace {

// Waits up to `wait` for `fd` to become readable.
bool readable(int fd, std::chrono::milliseconds wait) {
    // poll() also counts a hang-up or a socket error as an event, so the read that follows gets to
    // report it. An interrupted poll() counts as not ready.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

bool writable(int fd, std::chrono::milliseconds wait) {
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

std::size_t RawClient::send_until_stalled(std::size_t size, const std::function<char(std::size_t)>& byte_at,
                                          bool until_done) {
    int fd = socket_.native_handle();
    std::string block(64 * 1024, '\0');
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sent < size && std::chrono::steady_clock::now() < deadline) {
        // Half a second without room in the socket buffer counts as a stall. With `until_done`
        // only the deadline ends the waiting.
        if (!writable(fd, std::chrono::milliseconds(500))) {
            if (until_done) continue;
            break;
        }
        std::size_t n = std::min(block.size(), size - sent);
        // Bytes are made from their absolute offset, so a partial send continues correctly: if
        // 40000 of 65536 are taken, the next block starts at offset 40000.
        for (std::size_t i = 0; i < n; ++i) block[i] = byte_at(sent + i);
        // The socket is blocking and writable() promises only some room, so MSG_DONTWAIT keeps a
        // large block from waiting. MSG_NOSIGNAL turns a closed connection into an error instead
        // of a SIGPIPE that would kill the test.
        auto written = ::send(fd, block.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        sent += static_cast<std::size_t>(written);
    }
    return sent;
}

std::string RawClient::read_until_close() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Starts with what read_until() received beyond its marker.
    std::string out = std::exchange(pending_, {});
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(socket_.native_handle(), std::chrono::milliseconds(100))) continue;
        boost::system::error_code ec;
        auto n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec) {
            // Only an orderly end of stream sets closed_; a reset or the deadline leaves it false.
            closed_ = ec == asio::error::eof;
            break;
        }
        out.append(buffer, n);
    }
    return out;
}

std::string RawClient::read_until(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[16384];
    // Searches all of pending_ each time, since a marker may be split over two reads, and needs no
    // read if it is already there.
    while (pending_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (!readable(socket_.native_handle(), std::chrono::milliseconds(100))) continue;
        boost::system::error_code ec;
        auto n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        pending_.append(buffer, n);
    }
    auto end = pending_.find(marker);
    // Deadline or connection loss: the caller gets everything so far and can tell by the missing
    // marker.
    if (end == std::string::npos) return std::exchange(pending_, {});
    // With "ab\r\n\r\ncd" pending and "\r\n\r\n" as marker, this returns "ab\r\n\r\n" and keeps
    // "cd" for the next read.
    std::string out = pending_.substr(0, end + marker.size());
    pending_.erase(0, end + marker.size());
    return out;
}

void RawClient::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

void RawClient::end_sending() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
}

// HTTP/2 client.

char body_pattern(std::size_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26); }

struct H2Client::Transport {
    Transport(std::uint16_t port, bool use_tls) : tls_context(asio::ssl::context::tls_client), socket(io) {
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        // Small frames such as PING or WINDOW_UPDATE leave at once instead of being held back to
        // be merged with later data.
        socket.set_option(tcp::no_delay(true));
        if (use_tls) {
            static const unsigned char alpn[] = {2, 'h', '2'};
            SSL_CTX_set_alpn_protos(tls_context.native_handle(), alpn, sizeof(alpn));
            tls.emplace(socket, tls_context);
            tls->handshake(asio::ssl::stream_base::client);
        }
    }
    int fd() { return socket.native_handle(); }
    // Reads what arrives within `wait`; 0 without an error when nothing did.
    // A TLS stream keeps received bytes in its own buffers, where polling the
    // socket cannot see them, so its read runs asynchronously with a time
    // limit instead.
    std::size_t read_for(char* data, std::size_t size, std::chrono::milliseconds wait,
                         boost::system::error_code& ec) {
        if (!tls) {
            if (!readable(fd(), wait)) return 0;
            return socket.read_some(asio::buffer(data, size), ec);
        }
        std::size_t received = 0;
        bool finished = false;
        auto on_read = [&](boost::system::error_code e, std::size_t n) {
            ec = e;
            received = n;
            finished = true;
        };
        // A context that ran out of work in an earlier call stays stopped, and run_for() would
        // return immediately without this.
        io.restart();
        tls->async_read_some(asio::buffer(data, size), on_read);
        io.run_for(wait);
        // The handler refers to locals of this call, so it must have run before returning.
        // Cancelling completes the read, and run() then delivers the handler.
        if (!finished) {
            socket.cancel();
            io.restart();
            io.run();
        }
        // The cancelled read only means that the time was up, not that the connection is lost.
        if (ec == asio::error::operation_aborted) ec = {};
        return received;
    }
    void write(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec) {
        if (tls)
            asio::write(*tls, asio::buffer(data, size), ec);
        else
            asio::write(socket, asio::buffer(data, size), ec);
    }

    // Order matters: the socket needs the io context, and the TLS stream refers to the socket, so
    // it has to be destroyed first.
    asio::io_context io;
    asio::ssl::context tls_context;
    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
};

// nghttp2 takes plain function pointers, so these are static and find their client through
// `user_data`, the `this` given to the session. Returning 0 lets the session go on.
struct H2Client::Access {
    static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        auto& response = self(user_data).responses_[frame->hd.stream_id];
        std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        // A header block that follows the response's first one arrives in this category and is
        // kept as trailers. A repeated name keeps its last value.
        if (frame->headers.cat == NGHTTP2_HCAT_HEADERS)
            response.trailers[key] = text;
        else if (key == ":status")
            response.status = std::stoi(text);
        else
            response.headers[key] = text;
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t length, void* user_data) {
        auto& client = self(user_data);
        client.responses_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
        // Counts the bytes for which the server has not been given window back yet; consume()
        // lowers it.
        if (client.options_.manual_consume) client.unconsumed_ += length;
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        auto& response = self(user_data).responses_[stream_id];
        response.closed = true;
        response.error_code = error_code;
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& client = self(user_data);
        // The ACK flag is checked because a PING sent by the server itself must not satisfy
        // round_trip().
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) client.ping_acked_ = true;
        if (frame->hd.type == NGHTTP2_GOAWAY) client.goaway_ = true;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        auto& client = self(user_data);
        // Parks the stream: nghttp2 does not ask for its body again until release_body() resumes
        // it.
        if (client.held_.contains(stream_id)) return NGHTTP2_ERR_DEFERRED;
        std::size_t& sent = client.sent_[stream_id];
        // A body of 20000 bytes with room for 16384 goes out as 16384 and then 3616, the second
        // with the EOF flag. A body of size 0 sets the flag on its first call.
        std::size_t n = std::min(length, client.body_size_[stream_id] - sent);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(body_pattern(sent + i));
        sent += n;
        if (sent == client.body_size_[stream_id]) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Client::H2Client(std::uint16_t port, Options options)
    : options_(options), transport_(std::make_unique<Transport>(port, options.tls)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Access::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Access::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Access::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Access::on_frame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    if (options.manual_consume) nghttp2_option_set_no_auto_window_update(option, 1);
    // Lets the tests send header blocks beyond what the server accepts.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // The session keeps the address of this client, which holds because the class can be neither
    // copied nor moved. Callbacks and options are copied, so both are freed right after.
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // This setting sizes the window of each stream; the window of the connection as a whole is not
    // changed by it.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    flush();
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               std::optional<std::size_t> body_size, const Fields& fields) {
    std::string scheme = options_.tls ? "https" : "http";
    std::string authority = "127.0.0.1";
    auto nv = [](const std::string& name, const std::string& value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // Named strings, because nv() stores bare pointers: temporaries made from literals would be
    // gone before the submit. nghttp2 copies names and values during that call. Pseudo-headers
    // must come before the ordinary fields.
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority";
    std::vector<nghttp2_nv> headers = {nv(m, method), nv(p, path), nv(s, scheme), nv(a, authority)};
    for (const auto& [name, value] : fields) headers.push_back(nv(name, value));
    nghttp2_data_provider provider{};
    provider.read_callback = Access::read_body;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                             body_size ? &provider : nullptr, nullptr);
    // Size and hold must be recorded before flush(), which is where read_body() first asks for
    // them.
    if (body_size) body_size_[id] = *body_size;
    if (body_size && options_.hold_bodies) held_.insert(id);
    flush();
    return id;
}

void H2Client::release_body(std::int32_t stream_id) {
    // Released first, otherwise the flush() below would call read_body() and have the stream
    // deferred again.
    held_.erase(stream_id);
    nghttp2_session_resume_data(session_, stream_id);
    flush();
}

bool H2Client::flush() {
    while (!dead_) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        // Keeps draining the session but drops the bytes, as the socket no longer takes any.
        if (sending_ended_) continue;
        boost::system::error_code ec;
        transport_->write(data, static_cast<std::size_t>(n), ec);
        if (ec) dead_ = true;
    }
    return !dead_;
}

void H2Client::end_sending() {
    // What was queued before still goes out; only later output is dropped.
    flush();
    sending_ended_ = true;
    boost::system::error_code ec;
    transport_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

bool H2Client::pump(std::chrono::milliseconds wait) {
    if (!flush()) return false;
    char buffer[65536];
    boost::system::error_code ec;
    auto n = transport_->read_for(buffer, sizeof(buffer), wait, ec);
    if (ec) {
        dead_ = true;
        return false;
    }
    // Nothing arrived in time, which is not a loss of the connection.
    if (n == 0) return true;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), n) < 0) {
        dead_ = true;
        return false;
    }
    // Processing input queues answers, such as acknowledgements of SETTINGS and PING or window
    // updates, which should not wait for the next call.
    return flush();
}

bool H2Client::pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Asks once more, since the last input may have fulfilled the condition before the
        // connection went away.
        if (!pump()) return done();
    }
    return true;
}

bool H2Client::round_trip() {
    // Cleared first, or the acknowledgement of an earlier PING would end the wait at once.
    ping_acked_ = false;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return pump_until([this] { return ping_acked_; });
}

void H2Client::reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    flush();
}

// For clients with manual_consume only. `size` must not exceed what is still unconsumed, as the
// counter is unsigned and would wrap.
void H2Client::consume(std::int32_t stream_id, std::size_t size) {
    nghttp2_session_consume(session_, stream_id, size);
    unconsumed_ -= size;
    flush();
}

std::int32_t H2Client::send_window(std::int32_t stream_id) const {
    // Both windows limit a body, so the smaller one counts: 65535 on the stream and 1000 on the
    // connection allow 1000 more bytes.
    return std::min(nghttp2_session_get_stream_remote_window_size(session_, stream_id),
                    nghttp2_session_get_remote_window_size(session_));
}

}  // namespace cloudapi::net::testing
