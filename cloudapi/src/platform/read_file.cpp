/*
 * Reads a file in blocks until the system reports its end, and returns the bytes or an error
 * carrying the path.
 */
#include "platform/read_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace cloudapi::platform {

using kit::Result;
using kit::fail;
using kit::io_error_from_errno;

namespace {

// Owns one descriptor and closes it on every way out of the reader. Copying is deleted because two
// owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return fail(io_error_from_errno(errno, path.string()));
    }
    std::string content;
    char buffer[16384];
    // The end is recognised by a read of 0 bytes, not by a size asked beforehand; a short read
    // just leads to another round.
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) {
            return content;
        }
        if (count < 0) {
            // A signal interrupted the read before any byte arrived, so nothing is lost by trying
            // again.
            if (errno == EINTR) {
                continue;
            }
            return fail(io_error_from_errno(errno, path.string()));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace cloudapi::platform
