// Sending one local file as the response to GET or HEAD: Range (206, 416),
// conditional requests (If-None-Match, If-Modified-Since, If-Range). Where
// the connection allows it (plain HTTP/1.1) the file goes to the socket
// with sendfile, a small one in the same segment as its head. Elsewhere a
// file of one chunk is read whole from the page cache and sent with its
// head; a larger one, or one not in the cache, over TLS is read in 64 KiB
// chunks on the blocking pool, at most a few chunks ahead of the socket, so
// that a slow client never makes the server hold more than a few chunks of
// a file. On HTTP/2, where one connection carries many such responses, a
// chunk is read only once the stream has room to queue it: a stream that
// cannot send holds no more than its send buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::web {

using kit::CoreError;
using kit::Result;
using kit::Task;

inline constexpr std::size_t kFileChunkSize = 64 * 1024;

// An open local file and what fstat told of it. Closes the descriptor.
class OpenFile {
public:
    enum class Type : std::uint8_t { Regular, Directory, Other };

    OpenFile(int fd, Type type, std::uint64_t size, std::int64_t mtime_seconds);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    Type type() const { return type_; }
    std::uint64_t size() const { return size_; }
    std::int64_t mtime_seconds() const { return mtime_seconds_; }

    // The whole content of a regular file no larger than one chunk, read
    // now if the page cache holds all of it (never waiting for the disk);
    // absent otherwise.
    std::optional<std::string> cached_content() const;

private:
    int fd_;
    Type type_;
    std::uint64_t size_;
    std::int64_t mtime_seconds_;
};

// Opens `relative` beneath the folder `root` for reading. Nothing on
// the way may lead out of `root`: no "..", no absolute symbolic link and no
// link whose target lies outside (the service may run as root, and a link
// in a served folder must not serve the rest of the disk). `links` false
// refuses every symbolic link. Never blocks on a FIFO or a device, reads no
// file data; it does look up the path and stat the file on the
// calling thread, as a web server does for the files of its own disk, which
// spares each request a round trip through the blocking pool.
Result<std::shared_ptr<OpenFile>> open_local_file(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative,
                                                  bool links);

// Whether an error of open_local_file means "no such file" to a client
// (missing, not a folder on the way, no permission, a refused link).
bool is_not_found_error(const CoreError& error);

// Answers GET or HEAD with the regular file `file`, typed `content_type`.
// Sends ETag, Last-Modified and Accept-Ranges; 304 when a conditional
// request matches; 206 with Content-Range for a satisfiable single range
// (unless If-Range does not match); 416 with "bytes */size" for an
// unsatisfiable one. A file that cannot be read to the announced length
// breaks the response off rather than sending a short body.
Task<void> send_file(net::Request& request, net::ResponseWriter& writer,
                     std::shared_ptr<OpenFile> file, std::string_view content_type);

}  // namespace cloudapi::web
