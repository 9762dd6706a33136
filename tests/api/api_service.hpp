// The real executable serving the API on a loopback port of its own, and
// Python clients (Debian's python3-grpcio and a gRPC-web client over
// http.client) run against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/executable_run.hpp"

namespace api_test {

namespace fs = std::filesystem;

// The checkout the tests were built from.
fs::path source_dir();

// Whether Debian's python3 imports the shared API client (python3-grpcio,
// python3-protobuf and protoc are there).
bool python_grpc_available();

// What a Python script printed and how it ended.
struct ScriptRun {
    int exit_code = -1;
    std::string output;
};

// Test names of a service's processor counts (see RunningService::start):
// "AllProcessors" for 0, else "1Processor", "2Processor" ...
std::string processor_count_name(const ::testing::TestParamInfo<unsigned>& info);

class RunningService {
public:
    // A fresh data folder under TAVRIN_HOME named `name`; `config_extra` is
    // appended to "config.toml" after the [webconfig] table's port line;
    // `args` are the executable's (empty: supervisor and serving process).
    explicit RunningService(const std::string& name, std::string config_extra = {},
                            std::vector<std::string> args = {"Start-Service", "1"});
    ~RunningService();

    // Starts the executable and waits until start-up has ended. `processors`
    // > 0 runs it on only that many processors (see ExecutableRun); a `user`
    // runs it as that normal user.
    void start(unsigned processors = 0, const std::string& user = {});
    // The running executable; null before start().
    cloudapi::testing::ExecutableRun* run() { return run_.get(); }
    // SIGTERM, then waits; the exit code.
    int stop();

    const fs::path& home() const { return home_; }
    // "<home>-<name>": a folder beside the data folder, as for a mount
    // point, which may not lie inside it.
    fs::path beside(const std::string& name) const;
    std::uint16_t port() const { return port_; }

    // Runs tests/api/scripts/<script>.py with Debian's interpreter,
    // scripts/ (the shared client, which finds the port and the device
    // token through TAVRIN_HOME) and tests/api/python on its module path,
    // and the environment TAVRIN_HOME plus `env`; standard error is merged
    // into the output.
    ScriptRun python(const std::string& script,
                     const std::map<std::string, std::string>& env = {}) const;

private:
    fs::path home_;
    std::uint16_t port_ = 0;
    std::vector<std::string> args_;
    std::unique_ptr<cloudapi::testing::ExecutableRun> run_;
};

}  // namespace api_test
