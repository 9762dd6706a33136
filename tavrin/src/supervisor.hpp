// The supervisor: runs the serving process and starts it again by its exit
// code until a stop is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kit/task.hpp"

namespace tavrin {

// What happened to one serving process, reported to an optional observer.
struct ChildOutcome {
    bool started = false;  // false: the spawn itself failed
    int exit_code = 0;     // valid when started
};

struct SupervisorOptions {
    std::string program;  // argument 0, started unchanged
    std::chrono::milliseconds restart_pause{2000};
    std::chrono::milliseconds terminate_grace{10000};
    std::function<void(const ChildOutcome&)> observer;
};

// How the loop reacts to one exit code.
// GiveUp: the serving process cannot run (another one holds its data folder,
// or it failed fatally once more than the restarts allow); starting it again
// cannot help, and the supervisor ends with a failure.
enum class RestartDecision : std::uint8_t { Stop, RestartNow, RestartAfterPause, GiveUp };

// Exit code 126 may restart the serving process at most this often in the
// supervisor's life.
inline constexpr int kFatalRestartLimit = 4;

// Decides for one exit code; `fatal_restarts` counts the restarts after 126
// so far and is advanced when this one is granted.
RestartDecision decide_restart(int exit_code, int& fatal_restarts);

// Runs the loop until the serving process ends with 0 or a stop is
// requested, and gives 0; when it gives up (a fifth 126, or a serving process
// that finds its data folder held) it gives the exit code it gave up on.
// Ctrl-C (SIGINT, SIGTERM or SIGHUP) requests the stop and ends the running
// serving process: SIGTERM, then SIGKILL after the grace period.
cloudapi::kit::Task<int> run_supervisor(SupervisorOptions options);

}  // namespace tavrin
