// The real executable: version print, and a supervised serving process that
// starts up in a fresh data folder and stops cleanly on Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/executable_run.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;

class Executable : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home_);
        // A port of its own, so that other tests and a running service
        // don't make the web front fail.
        std::ofstream(home_ / "config.toml")
            << "[webconfig]\nhttp_port = " << cloudapi::testing::free_tcp_port() << "\n";
    }
    fs::path home_;
};

TEST_F(Executable, VersionPrintsRecordAndIdentity) {
    ExecutableRun run(home_, {"--version", "ignored"});
    EXPECT_EQ(run.wait_exit(), 0);
    const auto& out = run.output();
    EXPECT_EQ(out.rfind("tavrin version 0.8.19 build 25-05-15 18:29:10 cloudapi version 0.8.19 "
                        "build 25-05-15 18:29:05 features:[\"mount\",",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\nMachine ID: "), std::string::npos);
    EXPECT_NE(out.find("\ninterfaces: {"), std::string::npos);
    EXPECT_NE(out.find("\nip address: "), std::string::npos);
}

// Help, unknown options and words a user may guess end at once: nothing is
// served, no data folder is made.
TEST_F(Executable, HelpAndUnknownArgumentsPrintTheUsageAndServeNothing) {
    struct Case {
        const char* argument;
        int exit_code;
    };
    for (const Case& c : {Case{"--help", 0}, Case{"-h", 0}, Case{"--hlep", 2}, Case{"-x", 2},
                          Case{"help", 2}, Case{"stop", 2}, Case{"status", 2},
                          Case{"start-service", 2}}) {
        SCOPED_TRACE(c.argument);
        const fs::path home = home_ / "never-made";
        ExecutableRun run(home, {c.argument});
        EXPECT_EQ(run.wait_exit(), c.exit_code);
        const auto& out = run.output();
        EXPECT_NE(out.find("usage: tavrin"), std::string::npos) << out;
        EXPECT_NE(out.find("TAVRIN_HOME"), std::string::npos) << out;
        EXPECT_NE(out.find("--version"), std::string::npos) << out;
        EXPECT_NE(out.find("Without arguments tavrin serves"), std::string::npos) << out;
        EXPECT_EQ(out.find("unknown argument") != std::string::npos, c.exit_code == 2) << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << out;
        EXPECT_EQ(out.find("welcome to tavrin"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(home));
    }
}

TEST_F(Executable, SupervisedServingProcessStopsCleanlyOnCtrlC) {
    ExecutableRun run(home_, {});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    run.ctrl_c();
    EXPECT_EQ(run.wait_exit(), 0);

    const auto& out = run.output();
    EXPECT_EQ(out.rfind("housekeeping ", 0), 0u) << out;
    EXPECT_NE(out.find("welcome to tavrin v0.8.19"), std::string::npos);
    // The serving process ran its shutdown instead of being killed, and the
    // supervisor did not start another one.
    EXPECT_NE(out.find("system shutdown!"), std::string::npos) << out;
    EXPECT_EQ(out.find("welcome to tavrin"), out.rfind("welcome to tavrin")) << out;

    // Where things are, on the terminal whatever the log levels.
    EXPECT_NE(out.find("data folder " + home_.string() + ", device token in " +
                       (home_ / "device_token.txt").string() + ", logs in " +
                       (home_ / "log").string() + "\n"),
              std::string::npos)
        << out;

    EXPECT_TRUE(fs::exists(home_ / "config.toml"));
    EXPECT_TRUE(fs::exists(home_ / "systemsettings.json"));
    EXPECT_TRUE(fs::is_directory(home_ / "log"));
}

TEST_F(Executable, ServingProcessAloneEndsWithZeroOnSigterm) {
    ExecutableRun run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    // What the supervisor sends when it is asked to stop.
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.output().find("system shutdown!"), std::string::npos) << run.output();
}

}  // namespace
