#include "net/file_send.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/sendfile.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cloudapi::net {

namespace asio = boost::asio;

namespace {

// The most one sendfile call moves (the kernel's own cap).
constexpr std::uint64_t kMaxPerCall = 0x7ffff000;

}  // namespace

Task<VoidResult> send_file_range(asio::ip::tcp::socket& socket, int fd, std::uint64_t offset,
                                 std::uint64_t length) {
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return fail(io_error(ec, "sending a file"));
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
