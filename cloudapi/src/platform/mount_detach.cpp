#include "platform/mount_detach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "platform/child_process.hpp"

namespace cloudapi::platform {

using kit::ErrorKind;
using kit::VoidResult;
using kit::fail;

namespace {

// The end of fusermount3's complaint, read once it has exited (a pipe holds
// far more than it ever writes).
std::string read_what_is_left(int fd) {
    std::string text;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0 || text.size() > 2048) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Whether the child exited within `limit`.
bool exited_within(const ChildProcess& child, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{child.pidfd(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

VoidResult detach_as_user(const std::string& folder, std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(kit::io_error_from_errno(errno, "pipe"));
    }
    SpawnOptions options{.program = "fusermount3",
                         .args = {"-u", "-z", folder},
                         .std_in = StdStream::Null,
                         .std_out = StdStream::Null,
                         .std_err = StdStream::Descriptor,
                         .std_err_fd = pipe_fds[1]};
    auto spawned = spawn_process(options);
    ::close(pipe_fds[1]);
    if (!spawned) {
        ::close(pipe_fds[0]);
        return fail(spawned.error());
    }
    const bool in_time = exited_within(*spawned, limit);
    if (!in_time) (void)spawned->send_signal(SIGKILL);
    auto exit = wait_for_exit_blocking(*spawned);
    const std::string said = read_what_is_left(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (!in_time) return fail(ErrorKind::TimedOut, "fusermount3 did not end in time");
    if (!exit) return fail(exit.error());
    if (exit->by_signal || exit->number != 0) {
        return fail(ErrorKind::PermissionDenied,
                    said.empty() ? "fusermount3 failed with exit code " + std::to_string(exit->number) : said);
    }
    return {};
}

}  // namespace

VoidResult detach_mount(const std::string& folder, std::chrono::milliseconds limit) {
    if (::geteuid() != 0) return detach_as_user(folder, limit);
    if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
        return fail(kit::io_error_from_errno(errno, "umount2"));
    }
    return {};
}

}  // namespace cloudapi::platform
