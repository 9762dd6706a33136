// The real executable: version print, and a supervised serving process that
// starts up in a fresh data folder and stops cleanly on Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path executable() {
    const char* dir = std::getenv("TAVRIN_TEST_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "tavrin";
}

// A started executable in its own process group, its standard output on a pipe.
class Running {
public:
    Running(const fs::path& home, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("TAVRIN_HOME", home.c_str(), 1);
            std::vector<char*> argv;
            std::string program = executable().string();
            argv.push_back(program.data());
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(99);
        }
        ::setpgid(pid_, pid_);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Running() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // Reads standard output until `text` shows up or the output ends.
    bool wait_for_output(const std::string& text) {
        while (output_.find(text) == std::string::npos) {
            pollfd pfd{out_, POLLIN, 0};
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

    // Ctrl-C on a terminal reaches the whole foreground process group.
    void ctrl_c() { ::kill(-pid_, SIGINT); }
    void signal(int sig) { ::kill(pid_, sig); }

    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        wait_for_output("\x01never");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

class Executable : public testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) /
                testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home_);
    }
    fs::path home_;
};

TEST_F(Executable, VersionPrintsRecordAndIdentity) {
    Running run(home_, {"--version", "ignored"});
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

TEST_F(Executable, SupervisedServingProcessStopsCleanlyOnCtrlC) {
    Running run(home_, {});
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

    EXPECT_TRUE(fs::exists(home_ / "config.toml"));
    EXPECT_TRUE(fs::exists(home_ / "systemsettings.json"));
    EXPECT_TRUE(fs::is_directory(home_ / "log"));
}

TEST_F(Executable, ServingProcessAloneEndsWithZeroOnSigterm) {
    Running run(home_, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    // What the supervisor sends when it is asked to stop.
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_NE(run.output().find("system shutdown!"), std::string::npos) << run.output();
}

}  // namespace
