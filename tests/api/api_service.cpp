/*
 * Runs the real executable in a data folder and on a port of its own, and runs Python scripts
 * against it through the shell. The constructor writes the port into "config.toml", start()
 * launches the executable on that folder, and python() hands the same folder to a script as
 * TAVRIN_HOME. Folder, port and arguments outlive stop(), so a second start() finds what the first
 * run saved. stop() needs an earlier start().
 */
#include "api/api_service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace api_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();

ScriptRun shell(const std::string& command) {
    ScriptRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Without a pipe the exit code stays -1, which no caller can take for success.
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // An end by a signal becomes 128 plus its number, so SIGKILL gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Inside single quotes the shell has no escape, so a quote closes the text, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The shared API client module (scripts/tavrin_api.py, which generates the
// messages from tavrin.proto) and the tests' own helpers.
std::string python_path() {
    return quoted((kSourceDir / "scripts").string()) + ":" +
           quoted((kSourceDir / "tests/api/python").string());
}

}  // namespace

fs::path source_dir() { return fs::absolute(kSourceDir).lexically_normal(); }

bool python_grpc_available() {
    // A failed import prints nothing to standard output, so the comparison is false.
    return shell(fmt::format("PYTHONPATH={} {} -c 'import tavrin_api; print(1)' 2>/dev/null", python_path(),
                             kPython)).output == "1\n";
}

std::string processor_count_name(const ::testing::TestParamInfo<unsigned>& info) {
    return info.param == 0 ? std::string("AllProcessors") : std::to_string(info.param) + "Processor";
}

RunningService::RunningService(const std::string& name, std::string config_extra,
                               std::vector<std::string> args)
    : home_(fs::path(std::getenv("TAVRIN_HOME")) / name),
      port_(cloudapi::testing::free_tcp_port()),
      args_(std::move(args)) {
    // Leftovers of an earlier run would otherwise be loaded as saved state.
    fs::remove_all(home_);
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml")
        << "[webconfig]\nhttp_port = " << port_ << "\n" << config_extra;
}

RunningService::~RunningService() {
    if (run_) {
        run_->signal(SIGKILL);
        run_->wait_exit();
    }
}

void RunningService::start(unsigned processors, const std::string& user) {
    run_ = std::make_unique<cloudapi::testing::ExecutableRun>(home_, args_, processors, user);
    // The failure is recorded but does not end the test, whose later steps still run.
    if (!run_->wait_for_output("system initialized!")) {
        ADD_FAILURE() << "the service did not start:\n" << run_->output();
    }
}

fs::path RunningService::beside(const std::string& name) const {
    return home_.parent_path() / (home_.filename().string() + "-" + name);
}

int RunningService::stop() {
    run_->signal(SIGTERM);
    int code = run_->wait_exit();
    return code;
}

ScriptRun RunningService::python(const std::string& script,
                                 const std::map<std::string, std::string>& env) const {
    std::string command = fmt::format("PYTHONPATH={} TAVRIN_HOME={} ", python_path(), quoted(home_.string()));
    // Only values are quoted; keys must be plain variable names.
    for (const auto& [key, value] : env) {
        command += key + "=" + quoted(value) + " ";
    }
    command += fmt::format("{} {} 2>&1", kPython,
                           quoted((kSourceDir / "tests/api/scripts" / (script + ".py")).string()));
    return shell(command);
}

}  // namespace api_test
