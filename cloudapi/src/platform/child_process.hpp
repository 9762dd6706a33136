// Child processes started with posix_spawnp and watched through a pidfd, so
// that waiting and signalling can never hit a reused process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::platform {

using kit::Result;
using kit::Task;
using kit::VoidResult;

// A standard stream of the child: this process's, the null device, or a
// descriptor of this process (the write end of a pipe, say) given as
// `std_*_fd`.
enum class StdStream : std::uint8_t { Inherit, Null, Descriptor };

struct SpawnOptions {
    std::string program;  // looked up on PATH when it has no "/"
    std::vector<std::string> args;
    StdStream std_in = StdStream::Inherit;
    StdStream std_out = StdStream::Inherit;
    StdStream std_err = StdStream::Inherit;
    int std_in_fd = -1;
    int std_out_fd = -1;
    int std_err_fd = -1;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // Releases the child without ending it.
    ~ChildProcess();

    int pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    bool valid() const { return pidfd_ >= 0; }

    // Sends a signal through the pidfd; an already reaped child is not an error.
    VoidResult send_signal(int signal) const;

private:
    int pid_ = -1;
    int pidfd_ = -1;
};

// Starts the program. A program that cannot be executed is reported here as an
// error instead of as a child that exits with 127. The child inherits no
// descriptor beyond standard input, output and error.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// Waits without blocking a thread until the child exits and reaps it. The exit
// code is the child's status, or 128 + signal number when a signal ended it.
Task<Result<int>> wait_for_exit(ChildProcess& child);

// Asks the child to end with SIGTERM and, when it is still running after the
// grace period, kills it. Returns the exit code it ended with.
Task<Result<int>> terminate_gracefully(ChildProcess& child, std::chrono::milliseconds grace);

// Exit code of a waitid() result, following the rule of wait_for_exit.
int exit_code_of(int code, int status);

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
    bool by_signal = false;
    int number = 0;
};

// Blocks the calling thread (never a runtime thread) until the child exits,
// and reaps it.
Result<ChildExit> wait_for_exit_blocking(ChildProcess& child);

}  // namespace cloudapi::platform
