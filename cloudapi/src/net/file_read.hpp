// Reading a piece of a local file to send it on: one buffer the size of the
// piece, filled by positional reads on the calling thread. Meant for files
// of the local disk, whose pages the kernel mostly holds already, as
// sendfile(2) is; not for slow or remote file systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/core_error.hpp"
#include "net/http_message.hpp"

namespace cloudapi::net {

using kit::Result;

// Up to `length` bytes at `offset` of `fd`; fewer only at the end of the
// file, none at or past it.
Result<Bytes> read_file_piece(int fd, std::uint64_t offset, std::size_t length);

}  // namespace cloudapi::net
