/*
 * Starts a program with chosen standard streams, then signals it and waits for it through a pidfd.
 * spawn_process hands back a ChildProcess that owns the pidfd, and send_signal and both waits use
 * that descriptor instead of the process id. A successful wait reaps the child, so its exit can be
 * collected once, by either the blocking wait or the coroutine. terminate_gracefully joins the
 * parts: a signal, a wait with a time limit, and if needed a kill and a second wait.
 */
#include "platform/child_process.hpp"
#include "kit/on_strand.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace cloudapi::platform {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::io_error;
using kit::io_error_from_errno;
using kit::on_strand;

namespace asio = boost::asio;

#ifndef P_PIDFD
// The C library may offer this as an enumerator or not at all; 3 is the kernel's value. It is
// defined after the includes so that the macro cannot disturb a header's own declaration.
#define P_PIDFD 3
#endif

namespace {

// glibc 2.36 declares these without C linkage, so call the kernel directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

}  // namespace

// The source is left at -1, so its destructor closes nothing and the pidfd keeps a single owner.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test a self-move would close the pidfd that the object is meant to keep.
    if (this != &other) {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

// Closing the pidfd does not reap the child; whoever needs its exit must wait before the object
// goes.
ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

VoidResult ChildProcess::send_signal(int signal) const {
    if (pidfd_ < 0) {
        return fail(ErrorKind::InvalidInput, "no child process");
    }
    if (pidfd_send_signal(pidfd_, signal) != 0 && errno != ESRCH) {
        return std::unexpected(io_error_from_errno(errno, "pidfd_send_signal"));
    }
    return {};
}

namespace {

// Owns the list of descriptor changes that the child makes before exec, in the order they were
// added. The adding methods return 0 or an error number, and do not report through errno. Copying
// is barred because the destructor frees what the list holds.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    int redirect_to_null(int fd, int flags) {
        return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
    }
    // The order of the arguments turns around here: redirect_to(1, 7) makes the child's standard
    // output a duplicate of descriptor 7.
    int redirect_to(int fd, int source) { return ::posix_spawn_file_actions_adddup2(&actions_, source, fd); }
    // The child gets standard input, output and error only. Most of this
    // process's descriptors (its listening sockets above all) are not
    // close-on-exec; a child that outlived the process would hold its port
    // against the next serving process. Added last, after the redirections
    // that still read descriptors above 2.
    int close_the_rest() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int default_sigpipe() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGPIPE);
        if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &signals); rc != 0) return rc;
        // The signal set takes effect only with this flag; without it the child would keep SIGPIPE
        // ignored.
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    if (options.program.empty()) {
        return fail(ErrorKind::InvalidInput, "empty program name");
    }
    FileActions actions;
    struct Stream {
        StdStream mode;
        int fd;
        int flags;
        int source;
    };
    const Stream streams[] = {
        {options.std_in, STDIN_FILENO, O_RDONLY, options.std_in_fd},
        {options.std_out, STDOUT_FILENO, O_WRONLY, options.std_out_fd},
        {options.std_err, STDERR_FILENO, O_WRONLY, options.std_err_fd},
    };
    // Inherit matches neither branch and adds no action. The child applies the actions in this
    // order, so a source of 1 for standard error means standard output as already redirected.
    for (const Stream& stream : streams) {
        if (stream.mode == StdStream::Null) {
            if (int rc = actions.redirect_to_null(stream.fd, stream.flags); rc != 0) {
                return std::unexpected(io_error_from_errno(rc, "posix_spawn_file_actions_addopen"));
            }
        } else if (stream.mode == StdStream::Descriptor) {
            // Catches a Descriptor stream whose `std_*_fd` was left at its default of -1.
            if (stream.source < 0) {
                return fail(ErrorKind::InvalidInput, "no descriptor for a standard stream");
            }
            if (int rc = actions.redirect_to(stream.fd, stream.source); rc != 0) {
                return std::unexpected(io_error_from_errno(rc, "posix_spawn_file_actions_adddup2"));
            }
        }
    }
    if (int rc = actions.close_the_rest(); rc != 0) {
        return std::unexpected(io_error_from_errno(rc, "posix_spawn_file_actions_addclosefrom_np"));
    }

    // The pointers borrow the strings of `options`, which outlive the spawn call. The two extra
    // places are for the program name in front and the closing null: "ls" with one argument "-l"
    // gives three elements.
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // This process ignores SIGPIPE (a peer that goes away must end only its
    // connection); an ignored signal stays ignored across exec, so the child
    // gets the default back.
    SpawnAttributes attributes;
    if (int rc = attributes.default_sigpipe(); rc != 0) {
        return std::unexpected(io_error_from_errno(rc, "posix_spawnattr"));
    }

    pid_t pid = -1;
    // glibc reports a failed exec as the return value here, so the child never
    // exits with 127 for a program that cannot be started.
    int rc = ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(),
                            environ);
    if (rc != 0) {
        return std::unexpected(io_error_from_errno(rc, options.program));
    }
    // Until the child is reaped its process id cannot be given to another process, so the pidfd
    // refers to this child even if it has already exited.
    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // errno is saved before the calls below can overwrite it. A child without a pidfd could
        // not be watched by the rest of this code, so it is killed and reaped here instead of
        // being left running.
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(io_error_from_errno(err, "pidfd_open"));
    }
    return ChildProcess(pid, pidfd);
}

// `code` is si_code and `status` is si_status, which holds the exit status or the signal number.
// An exit with 3 gives 3, while a child ended by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int code, int status) {
    if (code == CLD_EXITED) {
        return status;
    }
    return 128 + status;
}

Result<ChildExit> wait_for_exit_blocking(ChildProcess& child) {
    if (!child.valid()) {
        return fail(ErrorKind::InvalidInput, "no child process");
    }
    siginfo_t info{};
    // A signal handled by this thread may interrupt the wait, which then starts again. WEXITED
    // without WNOWAIT also reaps the child.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return std::unexpected(io_error_from_errno(errno, "waitid"));
        }
    }
    return ChildExit{info.si_code != CLD_EXITED, info.si_status};
}

Task<Result<int>> wait_for_exit(ChildProcess& child) {
    if (!child.valid()) {
        co_return fail(ErrorKind::InvalidInput, "no child process");
    }
    // The stream descriptor below closes what it is given, so it gets a duplicate and the child
    // keeps its own pidfd.
    int watch_fd = ::dup(child.pidfd());
    if (watch_fd < 0) {
        co_return std::unexpected(io_error_from_errno(errno, "dup"));
    }
    // A pidfd becomes readable once the process has exited.
    asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, watch_fd);
    boost::system::error_code ec;
    // Errors, cancellation included, arrive in `ec` instead of as an exception, and the function
    // then returns without reaping.
    co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return std::unexpected(io_error(ec, "wait for child"));
    }
    siginfo_t info{};
    // The child has exited by now, so this call collects the status without holding up the thread.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info,
                 WEXITED) != 0) {
        co_return std::unexpected(io_error_from_errno(errno, "waitid"));
    }
    co_return exit_code_of(info.si_code, info.si_status);
}

Task<Result<int>> terminate_gracefully(ChildProcess& child, std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    // A child that has already ended passes this step, and the wait below picks up its exit code.
    if (auto sent = child.send_signal(SIGTERM); !sent) {
        co_return std::unexpected(sent.error());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    // The first branch to finish cancels the other. Index 0 is the child's wait, whose result is
    // returned even when it is an error; otherwise the grace period ran out. A wait cancelled
    // while still watching has reaped nothing, so the second wait below can.
    auto first = co_await on_strand(wait_for_exit(child) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
        co_return std::get<0>(std::move(first));
    }
    if (auto sent = child.send_signal(SIGKILL); !sent) {
        co_return std::unexpected(sent.error());
    }
    // No time limit is needed here, as a process cannot catch or ignore SIGKILL.
    co_return co_await wait_for_exit(child);
}

}  // namespace cloudapi::platform
