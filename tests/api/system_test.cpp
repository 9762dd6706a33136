// System information, settings, directory-cache lifetimes, diagnostic
// tables and the log-file list, called by Python clients against the real
// executable.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/api_service.hpp"

namespace api_test {
namespace {

// Starts the service under a different name in each test, runs Python scripts against it and
// passes when they exit with 0. The checks on the answers sit in the scripts, while this side sets
// the order of starts, stops and phases.
class SystemApi : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the service is not started
        // where the Python tools are missing.
        if (!python_grpc_available()) {
            GTEST_SKIP() << "python3-grpcio or protoc is missing";
        }
    }

    static void expect_script(const RunningService& service, const std::string& script,
                              const std::map<std::string, std::string>& env = {}) {
        const ScriptRun run = service.python(script, env);
        EXPECT_EQ(run.exit_code, 0) << script << "\n" << run.output;
    }
};

TEST_F(SystemApi, InformationOfAStartedServiceWithoutAccount) {
    RunningService service("system-info");
    service.start();
    expect_script(service, "system_info");
}

TEST_F(SystemApi, SettingsAndFolderLifetimesSurviveARestart) {
    RunningService service("system-settings");
    service.start();
    expect_script(service, "system_settings", {{"PHASE", "change"}});
    service.stop();

    // The check phase has to follow this second start, because before it the changed values could
    // still come from the first process's memory.
    service.start();
    expect_script(service, "system_settings", {{"PHASE", "check"}});
    expect_script(service, "system_settings", {{"PHASE", "unsaved"}});
}

TEST_F(SystemApi, DiagnosticTablesAnswer) {
    RunningService service("system-diagnostics");
    service.start();
    expect_script(service, "system_diagnostics");
}

TEST_F(SystemApi, LogFileListShowsTheLogFolder) {
    RunningService service("system-logs");
    service.start();
    expect_script(service, "system_logs");
}

}  // namespace
}  // namespace api_test
