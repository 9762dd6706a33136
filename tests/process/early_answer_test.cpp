// The real serving process answering an HTTP/1.1 request before it has read
// the body (a wrong token, a message over the size limit) to a client that
// writes its whole body before it reads, over plain TCP and over TLS: the
// rest of the body is read and dropped before the connection closes, so the
// client is never reset and always reads its answer, its upload whole,
// however large the body.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"
#include "support/self_signed_certificate.hpp"
#include "support/serving_process_fixture.hpp"

namespace {

using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;
// The client sends as a browser uploads, piece by piece, so that what it
// has sent is read as it comes rather than waiting in socket buffers.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::chrono::milliseconds kPiecePause = 5ms;

// What the test asks of a connection, plain or TLS.
class Client {
public:
    virtual ~Client() = default;
    // False once the server has closed or reset the connection.
    virtual bool send(std::string_view bytes) = 0;
    // Reads until `text` arrived, the connection ended, or `wait` passed.
    virtual bool received_within(std::string_view text, std::chrono::milliseconds wait) = 0;
    virtual std::string received() const = 0;
};

class PlainClient final : public Client {
public:
    explicit PlainClient(std::uint16_t port) : socket_(port) {}
    bool send(std::string_view bytes) override { return socket_.send(bytes); }
    bool received_within(std::string_view text, std::chrono::milliseconds wait) override {
        return socket_.received_within(text, wait);
    }
    std::string received() const override { return socket_.received(); }

private:
    PlainSocket socket_;
};

// A blocking TLS client over OpenSSL; the test's own certificate is not
// checked.
class TlsClient final : public Client {
public:
    explicit TlsClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("cannot connect to the serving process");
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
    ~TlsClient() override {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
    }
    bool send(std::string_view bytes) override {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool received_within(std::string_view text, std::chrono::milliseconds wait) override {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[16384];
        while (received_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (SSL_pending(ssl_) == 0) {
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            }
            const int n = SSL_read(ssl_, buffer, sizeof(buffer));
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_WANT_READ) continue;
                return false;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string received() const override { return received_; }

private:
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string received_;
};

bool send_in_pieces(Client& client, std::string_view bytes, std::chrono::milliseconds pause) {
    while (!bytes.empty()) {
        const auto piece = bytes.substr(0, kPiece);
        if (!client.send(piece)) return false;
        bytes.remove_prefix(piece.size());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
}

// A gRPC-web call to GetMountPoints whose one message frame announces
// `message_size` bytes, all of them sent.
std::string web_call_with_body(const std::string& token, std::size_t message_size) {
    std::string frame(5, '\0');
    frame[1] = static_cast<char>((message_size >> 24) & 0xff);
    frame[2] = static_cast<char>((message_size >> 16) & 0xff);
    frame[3] = static_cast<char>((message_size >> 8) & 0xff);
    frame[4] = static_cast<char>(message_size & 0xff);
    frame.append(message_size, '\x01');
    return "POST /tavrin.TavrinFileSrv/GetMountPoints HTTP/1.1\r\nHost: x\r\n"
           "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\nauthorization: Bearer " +
           token + "\r\ncontent-length: " + std::to_string(frame.size()) + "\r\n\r\n" + frame;
}

// The process serves plain HTTP and, with a throwaway certificate, HTTPS;
// the parameter says which the client speaks.
class EarlyAnswer : public cloudapi::testing::ServingProcessFixture, public ::testing::WithParamInterface<bool> {
protected:
    std::string extra_web_config() override {
        const auto identity = cloudapi::testing::make_self_signed_certificate();
        std::ofstream(home_ / "cert.pem") << identity.certificate_pem;
        std::ofstream(home_ / "key.pem") << identity.private_key_pem;
        https_port_ = cloudapi::testing::free_tcp_port();
        return "https_port = " + std::to_string(https_port_) + "\ncert_file = \"" + (home_ / "cert.pem").string() +
               "\"\nkey_file = \"" + (home_ / "key.pem").string() + "\"\n";
    }
    std::unique_ptr<Client> connect() {
        if (GetParam()) return std::make_unique<TlsClient>(https_port_);
        return std::make_unique<PlainClient>(port_);
    }

    std::uint16_t https_port_ = 0;
};

TEST_P(EarlyAnswer, ClientThatWritesItsWholeBodyFirstReadsTheStatus) {
    struct Case {
        const char* what;
        bool right_token;
        std::size_t message_size;
        const char* status;
        int tries;
        // Pieces sent as a browser sends them, or as fast as the socket takes
        // them (a large body that outruns what a byte budget would drain).
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases = {
        {"a wrong token", false, 3 * 1024 * 1024, "grpc-status: 16", 20, kPiecePause},
        {"a message over 4 MiB", true, 4 * 1024 * 1024 + 1, "grpc-status: 11", 20, kPiecePause},
        {"a wrong token on a 10 MiB body", false, 10 * 1024 * 1024, "grpc-status: 16", 5, 0ms},
    };
    for (const auto& c : cases) {
        const std::string request = web_call_with_body(c.right_token ? token_ : std::string(32, 'w'), c.message_size);
        int answered = 0;
        std::string example;
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            auto client = connect();
            const bool sent = send_in_pieces(*client, request, c.pause);
            if (client->received_within(c.status, 30s) && sent) {
                ++answered;
            } else {
                example = (sent ? "sent whole, received: " : "send failed, received: ") + client->received();
            }
        }
        EXPECT_EQ(answered, c.tries) << c.what << ": e.g. " << ::testing::PrintToString(example);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, EarlyAnswer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

}  // namespace
