/*
 * Fills one buffer from a given place in a file by positional reads, which neither use nor move
 * the descriptor's own file offset.
 */
#include "net/file_read.hpp"

#include <cerrno>

#include <unistd.h>

namespace cloudapi::net {

using kit::Result;
using kit::fail;
using kit::io_error_from_errno;

Result<Bytes> read_file_piece(int fd, std::uint64_t offset, std::size_t length) {
    Bytes data;
    int err = 0;
    data.resize_and_overwrite(length, [&](char* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    });
    // The lambda must return a byte count, so a read error comes out through err; bytes read
    // before it are dropped.
    if (err != 0) return fail(io_error_from_errno(err, "read"));
    return data;
}

}  // namespace cloudapi::net
