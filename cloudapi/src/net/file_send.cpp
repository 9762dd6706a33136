#include "net/file_send.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cloudapi::net {

using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::io_error;
using kit::io_error_from_errno;

namespace asio = boost::asio;

namespace {

// The most one sendfile call moves (the kernel's own cap).
constexpr std::uint64_t kMaxPerCall = 0x7ffff000;
// Ranges up to this length are sent without corking the socket.
constexpr std::uint64_t kUncorkedLength = 64 * 1024;

// Holds back partial segments while the file goes out. sendfile hands the
// socket 64 KiB at a time, a little more than a loopback segment carries:
// with TCP_NODELAY (set on every accepted socket) each step would also send
// the few bytes left over as a segment of their own, half again as many
// segments for the peer to take. Uncorking at the end sends the last part.
class CorkedSocket {
public:
    explicit CorkedSocket(asio::ip::tcp::socket& socket) : socket_(socket) { set(1); }
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;
    // Also when the send was cancelled: the connection may serve on.
    ~CorkedSocket() { set(0); }

private:
    void set(int on) const {
        if (socket_.is_open()) ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }

    asio::ip::tcp::socket& socket_;
};

}  // namespace

Task<VoidResult> send_file_range(asio::ip::tcp::socket& socket, int fd, std::uint64_t offset,
                                 std::uint64_t length, std::string_view head) {
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return fail(io_error(ec, "sending a file"));
    // One sendfile call takes a range this short whole: no step leaves a
    // small segment behind, and the head waits for it through MSG_MORE.
    std::optional<CorkedSocket> corked;
    if (length > kUncorkedLength) corked.emplace(socket);
    const int head_flags = MSG_NOSIGNAL | (length > 0 ? MSG_MORE : 0);
    while (!head.empty()) {
        ssize_t n = ::send(socket.native_handle(), head.data(), head.size(), head_flags);
        if (n > 0) {
            head.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(io_error_from_errno(err, "writing the response"));
        auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return fail(io_error(wait_ec, "writing the response"));
    }
    off_t position = static_cast<off_t>(offset);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        ssize_t n = ::sendfile(socket.native_handle(), fd, &position,
                               static_cast<std::size_t>(std::min(remaining, kMaxPerCall)));
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) co_return fail(ErrorKind::UnexpectedEof, "the file ended early");
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return fail(io_error_from_errno(err, "sending a file"));
        auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return fail(io_error(wait_ec, "sending a file"));
    }
    co_return VoidResult();
}

}  // namespace cloudapi::net
