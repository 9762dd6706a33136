// Sending part of a local file on a plain TCP socket with sendfile(2): the
// bytes go from the page cache to the socket without a copy through this
// process. The socket is driven without blocking; while its send buffer is
// full the task waits on the runtime for it to drain.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::net {

using kit::Task;
using kit::VoidResult;

// Sends bytes [offset, offset + length) of the regular file `fd`. Fails with
// UnexpectedEof when the file ends before the range does (some of it may
// have gone out), or with the error of the socket or the file. Cancelling
// the task ends a wait with operation_aborted as the error.
//
// The file is read on the calling runtime thread, as a web server's sendfile
// does: this is meant for local files, not for slow or remote file systems.
//
// `head`, when not empty, goes out first (a response head): it is held back
// (MSG_MORE) until the file's bytes follow, so that a small response leaves
// as one segment rather than a head segment and a body segment.
Task<VoidResult> send_file_range(boost::asio::ip::tcp::socket& socket, int fd, std::uint64_t offset,
                                 std::uint64_t length, std::string_view head = {});

}  // namespace cloudapi::net
