// The supervisor's restart rules, driven by a scripted serving process that
// ends with a prepared sequence of exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kit/globalvars.hpp"
#include "supervisor.hpp"

namespace {

namespace fs = std::filesystem;

// A throwaway folder with a shell script that plays the serving process. Each start raises the
// number in "count", appends its arguments as one line to "args" and ends with the code on that
// line of "codes": with {"1", "0"} the first start exits 1 and the second 0. The entry "kill"
// makes the script send itself SIGKILL. A start past the end of the list reads an empty code and
// exits 0.
class ScriptedChild {
public:
    explicit ScriptedChild(const std::vector<std::string>& codes) {
        // The pid keeps test processes running at once apart, and the counter does the same for
        // several children in one process.
        dir_ = fs::temp_directory_path() /
               ("tavrin-supervisor-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        // A pid can come round again, so a leftover folder is cleared; an old "count" would make
        // the script begin in the middle of its codes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "codes") << join(codes);
        std::ofstream script(dir_ / "child.sh");
        script << "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "n=$(cat \"$dir/count\" 2>/dev/null || echo 0)\n"
                  "n=$((n+1))\n"
                  "echo $n > \"$dir/count\"\n"
                  "echo \"$@\" >> \"$dir/args\"\n"
                  "code=$(sed -n \"${n}p\" \"$dir/codes\")\n"
                  "if [ \"$code\" = kill ]; then kill -s KILL $$; fi\n"
                  "exit ${code:-0}\n";
        // Closing writes out the buffered text and drops the write handle; Linux can refuse to
        // execute a file that is still open for writing.
        script.close();
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started directly.
        fs::permissions(dir_ / "child.sh", fs::perms::owner_all);
    }
    ~ScriptedChild() { fs::remove_all(dir_); }

    std::string program() const { return (dir_ / "child.sh").string(); }

    // One line per start, in order, with the arguments joined by single spaces; empty if the
    // script never ran.
    std::vector<std::string> args() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "args");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    // Each code gets its own newline, so line n of the file is the code of the nth start.
    static std::string join(const std::vector<std::string>& codes) {
        std::string text;
        for (const auto& code : codes) {
            text += code + "\n";
        }
        return text;
    }

    static inline int next_ = 0;
    fs::path dir_;
};

// The status begins at -1, which no case expects, so a supervisor that never completes cannot pass
// for one that gave 0.
struct Supervised {
    std::vector<tavrin::ChildOutcome> outcomes;
    int status = -1;
};

// Runs the supervisor inside the test process until it ends. Both callbacks write to the local
// result by reference, which holds because io.run() blocks until the coroutine has finished.
Supervised supervise(const std::string& program) {
    Supervised result;
    boost::asio::io_context io;
    boost::asio::co_spawn(io,
                          tavrin::run_supervisor({.program = program,
                                                  .restart_pause = std::chrono::milliseconds(1),
                                                  .observer = [&](const tavrin::ChildOutcome& o) {
                                                      result.outcomes.push_back(o);
                                                  }}),
                          [&](std::exception_ptr, int status) { result.status = status; });
    io.run();
    return result;
}

// Cases that end by giving up carry a spare "0" after the last expected code: one start too many
// would show up as an extra 0 among the exit codes.
struct RestartCase {
    const char* name;
    std::vector<std::string> codes;
    std::vector<int> expected_exit_codes;
    // What the supervisor gives: 0, or the exit code it gave up on.
    int expected_status;
};

class SupervisorRestarts : public ::testing::TestWithParam<RestartCase> {};

TEST_P(SupervisorRestarts, StartsServingProcessByExitCode) {
    const auto& param = GetParam();
    ScriptedChild child(param.codes);
    auto supervised = supervise(child.program());

    std::vector<int> codes;
    for (const auto& outcome : supervised.outcomes) {
        ASSERT_TRUE(outcome.started);
        codes.push_back(outcome.exit_code);
    }
    EXPECT_EQ(codes, param.expected_exit_codes);
    EXPECT_EQ(supervised.status, param.expected_status);

    // Every serving process gets "Start-Service" and the supervisor's pid.
    auto expected_args = std::string(cloudapi::kit::kServeArgument) + " " +
                         std::to_string(cloudapi::kit::current_process_id());
    // The supervisor runs in this process, so the pid each child was given is the test's own.
    for (const auto& args : child.args()) {
        EXPECT_EQ(args, expected_args);
    }
}

// In FatalCounterSurvivesOtherCodes the 126s are starts 1, 3, 5, 6 and 7. The 1 and the 127
// between them neither count nor reset, so the fifth 126, at start 7, ends the run. In
// KilledBySignal, SIGKILL is 9, hence 128 + 9 = 137.
INSTANTIATE_TEST_SUITE_P(
    ExitCodes, SupervisorRestarts,
    ::testing::Values(
        RestartCase{"ZeroEnds", {"0"}, {0}, 0},
        // Giving up is a failure for whoever started the supervisor.
        RestartCase{"FatalFiveTimes", {"126", "126", "126", "126", "126", "0"},
                    {126, 126, 126, 126, 126}, 126},
        RestartCase{"FatalCounterSurvivesOtherCodes",
                    {"126", "1", "126", "127", "126", "126", "126", "0"},
                    {126, 1, 126, 127, 126, 126, 126}, 126},
        RestartCase{"RestartNowRepeats", {"127", "127", "127", "127", "127", "127", "0"},
                    {127, 127, 127, 127, 127, 127, 0}, 0},
        RestartCase{"OtherCodesRestart", {"1", "255", "3", "0"}, {1, 255, 3, 0}, 0},
        // A data folder held by another serving process: no second try.
        RestartCase{"DataFolderBusyEndsAtOnce", {"125", "0"}, {125}, 125},
        // A serving process killed by a signal counts as 128 + signal, never
        // as 127, which would mean "restart at once".
        RestartCase{"KilledBySignal", {"kill", "0"}, {137, 0}, 0}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// The test never changes fatal_restarts itself: decide_restart has to count through the variable
// it is handed. The 1 asked for in each round must not use up any of the limit.
TEST(SupervisorDecision, FatalLimitIsFourRestartsInALifetime) {
    int fatal_restarts = 0;
    for (int i = 0; i < tavrin::kFatalRestartLimit; ++i) {
        EXPECT_EQ(tavrin::decide_restart(126, fatal_restarts),
                  tavrin::RestartDecision::RestartAfterPause);
        EXPECT_EQ(tavrin::decide_restart(1, fatal_restarts),
                  tavrin::RestartDecision::RestartAfterPause);
    }
    // With the limit used up only another 126 gives up on that account; 127 and 0 are decided as
    // before.
    EXPECT_EQ(tavrin::decide_restart(126, fatal_restarts), tavrin::RestartDecision::GiveUp);
    EXPECT_EQ(tavrin::decide_restart(127, fatal_restarts), tavrin::RestartDecision::RestartNow);
    EXPECT_EQ(tavrin::decide_restart(0, fatal_restarts), tavrin::RestartDecision::Stop);
    EXPECT_EQ(tavrin::decide_restart(cloudapi::kit::kExitDataFolderBusy, fatal_restarts),
              tavrin::RestartDecision::GiveUp);
}

// A program that cannot be started is retried until a stop is requested. The
// stop flag never goes back to false, so this runs in a child process.
TEST(SupervisorDeathTest, UnstartableProgramIsRetriedUntilStop) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // the child does not inherit a process whose other threads are gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failures = 0;
            boost::asio::io_context io;
            boost::asio::co_spawn(
                io,
                tavrin::run_supervisor({.program = "/nonexistent/tavrin-serving",
                                        .restart_pause = std::chrono::milliseconds(1),
                                        .observer =
                                            [&](const tavrin::ChildOutcome& o) {
                                                // Only failed starts are counted, and the third asks
                                                // for the stop. The child exits 0 only if the count
                                                // is still 3 when io.run() returns: giving up
                                                // earlier or trying a fourth time gives 1.
                                                if (!o.started && ++failures == 3) {
                                                    cloudapi::kit::request_stop();
                                                }
                                            }}),
                boost::asio::detached);
            io.run();
            std::_Exit(failures == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
