/*
 * Starts the executable in a child process, with its output on a pipe, and lets a test read that
 * output, send signals and collect the exit code. A positive pid_ means the child has not been
 * waited for yet, and a negative out_ means the pipe is closed; the methods test these before they
 * use them. Output gathers in output_ only while wait_for_output() runs, directly or through
 * wait_exit().
 */
#include "support/executable_run.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cloudapi::testing {

namespace fs = std::filesystem;

fs::path tavrin_executable() {
    const char* dir = std::getenv("TAVRIN_TEST_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "tavrin";
}

namespace {

// Narrows the calling thread's affinity to the first `count` processors of
// it; a mask with fewer stays as it is.
void keep_first_processors(unsigned count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    // With processors 2, 3 and 6 allowed and a count of 2, processors 2 and 3 are kept.
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &kept);
        --count;
    }
    ::sched_setaffinity(0, sizeof kept, &kept);
}

}  // namespace

ExecutableRun::ExecutableRun(const fs::path& home, std::vector<std::string> args, unsigned processors,
                             const std::string& user) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    std::string program = tavrin_executable().string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("TAVRIN_HOME", home.c_str(), 1);
        if (processors > 0) keep_first_processors(processors);
        std::vector<std::string> words;
        // The "--" ends setpriv's own options, so the program's arguments are not taken for them.
        if (!user.empty()) {
            words = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
        }
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of `words`, which must not change from here on.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        ::execv(argv.front(), argv.data());
        ::_exit(99);
    }
    ::setpgid(pid_, pid_);
    ::close(fds[1]);
    out_ = fds[0];
}

// After wait_exit() pid_ is -1, so nothing is killed here and only the pipe is closed.
ExecutableRun::~ExecutableRun() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void ExecutableRun::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

bool ExecutableRun::wait_for_output(const std::string& text, std::size_t from) {
    // Each round searches again from `from`, so a text split over two reads is still found.
    while (output_.find(text, from) == std::string::npos) {
        if (out_ < 0) return false;
        pollfd pfd{out_, POLLIN, 0};
        // The minute counts for each wait, so output that keeps trickling in can hold the call
        // much longer.
        if (::poll(&pfd, 1, 60000) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// After wait_exit() there is no process left: kill() with -1 would signal
// every process the test may signal.
void ExecutableRun::ctrl_c() {
    if (pid_ > 0) ::kill(-pid_, SIGINT);
}

void ExecutableRun::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

int ExecutableRun::wait_exit() {
    // A second call must not wait for whatever child of the test ends next.
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A text the program is not expected to print, so reading goes on until the output ends.
    wait_for_output("\x01never");
    // A process ended by SIGKILL, signal 9, gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

}  // namespace cloudapi::testing
