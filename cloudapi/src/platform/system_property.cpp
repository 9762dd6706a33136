/*
 * Runs a child program with its standard output on a pipe, collects everything it prints, waits
 * for it to end and returns the trimmed text. The order of closing, reading and waiting in
 * read_system_property keeps the two processes from blocking each other.
 */
#include "platform/system_property.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "platform/os_text.hpp"

namespace cloudapi::platform {

using kit::utf8_lossy;

namespace {

constexpr const char* kProgram = "getprop";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Marks the descriptor as gone, so that the destructor after an explicit reset() does not
        // close a number the system may have reused.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            out.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return out;
        }
    }
}

}  // namespace

std::optional<std::string> read_system_property(std::string_view name) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    // Standard output on the pipe, input and error on the null device, and
    // no other descriptor of this process.
    SpawnOptions options;
    options.program = kProgram;
    options.args = {std::string(name)};
    options.std_in = StdStream::Null;
    options.std_out = StdStream::Descriptor;
    options.std_out_fd = write_end.get();
    options.std_err = StdStream::Null;
    auto child = spawn_process(options);
    // The pipe reports its end only when no write end is open. With this copy still open,
    // read_to_end would wait for ever after the child exits.
    write_end.reset();
    if (!child) {
        return std::nullopt;
    }
    // Reading comes before waiting: a child that fills the pipe stalls until someone reads, and
    // would never exit.
    const std::string output = read_to_end(read_end.get());
    (void)wait_for_exit_blocking(*child);
    std::string value = utf8_lossy(trim_white_space(output));
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cloudapi::platform
