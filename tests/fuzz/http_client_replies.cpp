// The HTTP client reading a server's reply off a real connection: a local
// server answers every request with the input's bytes and closes, and the
// client (libcurl under our transfer code) takes apart the status line, the
// header fields (folded lines, repeated fields, a Location it follows up to
// five times, back to the same server) and the body; a ranged reply's
// Content-Range goes through the downloads' reader. Whatever comes, the
// client ends with a reply or an error, and a range that reads is ordered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_client/http_client.hpp"
#include "kit/runtime.hpp"
#include "http_client/content_range.hpp"

namespace {

std::mutex reply_mutex;
std::string reply_bytes;

// Answers each connection with the reply of the moment, then closes it.
void answer_connections(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard guard(reply_mutex);
            reply = reply_bytes;
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Closed at once: the client would keep an idle connection for its
        // next request, and nothing more is read from it.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

std::uint16_t server_port() {
    static const std::uint16_t port = [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        std::thread(answer_connections, listener).detach();
        return ntohs(address.sin_port);
    }();
    return port;
}

cloudapi::kit::Task<void> fetch_reply(std::string url, bool follow) {
    auto client = cloudapi::http_client::get_http_client(true, follow);
    cloudapi::http_client::HttpRequest request;
    request.url = std::move(url);
    request.timeout = std::chrono::milliseconds(5000);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return;
    (void)response->content_length();
    (void)response->headers().get_all("set-cookie");
    if (auto range = response->header("content-range")) {
        if (auto parsed = cloudapi::http_client::parse_content_range(*range)) {
            if (parsed->first.has_value() != parsed->last.has_value()) std::abort();
            if (parsed->first && *parsed->first > *parsed->last) std::abort();
            if (parsed->first && parsed->total && *parsed->last >= *parsed->total) std::abort();
        }
    }
    (void)co_await response->text(1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t port = server_port();
    {
        std::lock_guard guard(reply_mutex);
        reply_bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    // The first byte: whether redirects are followed.
    cloudapi::kit::block_on(fetch_reply("http://127.0.0.1:" + std::to_string(port) + "/reply", (data[0] & 1) != 0));
    return 0;
}
