// Runs the real tavrin executable for end-to-end tests: its own process
// group, a data folder of the test's, standard output and error on one pipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/reserved_ports.hpp"

namespace cloudapi::testing {

// The executable built beside the tests (TAVRIN_TEST_BINARY_DIR).
std::filesystem::path tavrin_executable();

class ExecutableRun {
public:
    // `processors` > 0 lets the process run on only that many of the
    // processors the test may use (the first ones), so its runtimes start
    // that many workers each; 0 keeps them all. A `user` runs it as that
    // normal user (setpriv, which leaves no process of its own between the
    // test and the executable, so signals reach it as from a terminal).
    ExecutableRun(const std::filesystem::path& home, std::vector<std::string> args,
                  unsigned processors = 0, const std::string& user = {});
    ~ExecutableRun();
    ExecutableRun(const ExecutableRun&) = delete;
    ExecutableRun& operator=(const ExecutableRun&) = delete;

    // Reads standard output until `text` shows up at or after `from`; false
    // when the output ends or nothing arrives for a minute.
    bool wait_for_output(const std::string& text, std::size_t from = 0);

    // Stops reading the process's output, as a terminal that is gone: its
    // writes to standard output and error fail from then on.
    void close_output();

    // Ctrl-C on a terminal reaches the whole foreground process group.
    void ctrl_c();
    // A signal to the started process alone.
    void signal(int sig);

    // Waits for the process and reads the rest of its output; the exit code,
    // or 128 + signal. Called again, the same code without waiting.
    int wait_exit();

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace cloudapi::testing
