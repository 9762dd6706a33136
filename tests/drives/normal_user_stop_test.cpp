// The service run by a normal user, as most users run it: a local-folder
// drive mounted without allow_other, in a data folder and a mount folder of
// that user's. Every way of stopping it (Ctrl-C, SIGTERM, a hang-up,
// ShutdownService, the serving process killed outright, which the next
// start must clear, and a stop while a program of the user's keeps a file
// of the drive open) leaves no mount behind and no process running, and
// the next start mounts the drive again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mount_fixture.hpp"
#include "storages/apilocalfile.hpp"
#include "support/eventually.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/normal_user.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing::normal_user_stop {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kContent = "written before the start\n";
// Generous: a loaded two-core machine may be slow, but a stop that hangs
// or a mount left dead never ends by itself.
constexpr auto kLimit = std::chrono::seconds(60);

// The text of a file of /proc, empty when its process is gone (then even a
// read that had begun fails).
std::string proc_text(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// A child of `pid` (the serving process of a supervisor), 0 when it has
// none.
pid_t first_child(pid_t pid) {
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = proc_text(item.path() / "stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == pid && state != "Z") return std::stoi(name);
    }
    return 0;
}

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

enum class Stop { CtrlC, Sigterm, Sighup, ShutdownService, KillServing, SigtermWhileAFileIsOpen };

// A process of the user's that keeps a file of the drive open (a shell
// whose folder is on it, a player) until it is ended.
class HeldOpen {
public:
    HeldOpen(const NormalUser& user, const stdfs::path& file) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(1);
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(1);
            (void)!::write(ready[1], "1", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~HeldOpen() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

struct StopCase {
    const char* name;
    Stop stop;
};

class NormalUserStop : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        user_ = normal_user();
        if (!user_) GTEST_SKIP() << "no normal user can be made here";
        top_ = stdfs::temp_directory_path() / (std::string("tavrin-normal-user-") + GetParam().name);
        (void)shell("umount -l " + shell_quoted(top_ / "mnt") + " 2>/dev/null");
        stdfs::remove_all(top_);
        stdfs::create_directories(home());
        stdfs::create_directories(mount());
        stdfs::create_directories(files());
        stdfs::permissions(top_, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
        std::ofstream(files() / "hello.txt") << kContent;
        save_accounts(home(), {{std::make_shared<storages::LocalFsAPI>(files().string()), "/local"}});
        port_ = free_tcp_port();
        std::ofstream(home() / "config.toml")
            << "[webconfig]\nhttp_port = " << port_ << "\n\n[[mount_points]]\nname = \"local\"\n"
            << "source_path = \"/local\"\nmount_point = \"" << mount().string() << "\"\nread_only = false\n"
            << "uid = " << user_->uid << "\ngid = " << user_->gid
            << "\npermission = \"\"\nlocal_mount = true\nauto_mount = true\n";
        // Everything below belongs to the user, as in their own home.
        give_to(*user_, top_);
    }

    void TearDown() override {
        if (top_.empty()) return;
        (void)shell("umount -l " + shell_quoted(mount()) + " 2>/dev/null");
        stdfs::remove_all(top_);
    }

    stdfs::path home() const { return top_ / "home"; }
    stdfs::path mount() const { return top_ / "mnt"; }
    stdfs::path files() const { return top_ / "files"; }

    // What the user reads of the drive's file, through the mount.
    std::string read_as_user() const {
        const auto [status, out] = shell_with_timeout("setpriv --reuid=" + user_->name + " --regid=" + user_->name +
                                                      " --init-groups cat " + shell_quoted(mount() / "hello.txt") +
                                                      " 2>/dev/null");
        return status == 0 ? out : std::string();
    }

    // The supervisor started as the user; empty (with the failure added)
    // when its drive does not come up readable.
    std::unique_ptr<ExecutableRun> start() {
        auto run = std::make_unique<ExecutableRun>(home(), std::vector<std::string>{}, 0, user_->name);
        EXPECT_TRUE(run->wait_for_output("system initialized!")) << run->output();
        EXPECT_TRUE(eventually([&] { return mounted(mount()) && read_as_user() == kContent; }, kLimit))
            << "the drive did not come up\n" << run->output();
        return run;
    }

    void shutdown_service() const {
        std::string token;
        std::ifstream(home() / "device_token.txt") >> token;
        const stdfs::path frame = top_ / "empty.frame";
        std::ofstream(frame, std::ios::binary) << std::string(5, '\0');
        const auto [status, out] = shell_with_timeout(
            "curl -s -o /dev/null --http2-prior-knowledge -X POST -H 'content-type: application/grpc' "
            "-H 'authorization: Bearer " + token + "' --data-binary @" + shell_quoted(frame) +
            " http://127.0.0.1:" + std::to_string(port_) + "/tavrin.TavrinFileSrv/ShutdownService");
        EXPECT_EQ(status, 0) << out;
    }

    // The stop is over: no mount left, the serving process and the
    // supervisor gone (the latter with 0).
    void expect_stopped(ExecutableRun& run, pid_t serving) {
        EXPECT_TRUE(eventually([&] { return !mounted(mount()); }, kLimit)) << "the mount is left\n" << run.output();
        EXPECT_TRUE(eventually([&] { return ended(serving) && ended(run.pid()); }, kLimit))
            << "a process is still running\n" << run.output();
        if (ended(run.pid())) {
            EXPECT_EQ(run.wait_exit(), 0) << run.output();
        }
    }

    std::optional<NormalUser> user_;
    stdfs::path top_;
    std::uint16_t port_ = 0;
};

TEST_P(NormalUserStop, LeavesNoMountAndTheNextStartMountsAgain) {
    auto run = start();
    if (HasFailure()) return;
    pid_t serving = first_child(run->pid());
    ASSERT_GT(serving, 0) << run->output();

    std::optional<HeldOpen> holder;
    switch (GetParam().stop) {
        case Stop::CtrlC: run->ctrl_c(); break;
        case Stop::Sigterm: run->signal(SIGTERM); break;
        case Stop::Sighup: run->signal(SIGHUP); break;
        case Stop::ShutdownService: shutdown_service(); break;
        case Stop::KillServing: {
            // The drive is left dead; the serving process the supervisor
            // starts next must clear it and mount again.
            ASSERT_EQ(::kill(serving, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return ended(serving); }, kLimit));
            ASSERT_TRUE(eventually(
                [&] {
                    const pid_t next = first_child(run->pid());
                    return next > 0 && next != serving && mounted(mount()) && read_as_user() == kContent;
                },
                kLimit))
                << "the dead mount was not cleared\n" << run->output();
            serving = first_child(run->pid());
            run->signal(SIGTERM);
            break;
        }
        case Stop::SigtermWhileAFileIsOpen:
            // The file stays open past the stop: the mount must still go
            // and the service end, whether or not the connection can be cut.
            holder.emplace(*user_, mount() / "hello.txt");
            ASSERT_TRUE(holder->held());
            run->signal(SIGTERM);
            break;
    }
    expect_stopped(*run, serving);
    run.reset();
    holder.reset();

    auto next = start();
    if (HasFailure()) return;
    const pid_t next_serving = first_child(next->pid());
    next->signal(SIGTERM);
    expect_stopped(*next, next_serving);
}

INSTANTIATE_TEST_SUITE_P(Stops, NormalUserStop,
                         ::testing::Values(StopCase{"CtrlC", Stop::CtrlC}, StopCase{"Sigterm", Stop::Sigterm},
                                           StopCase{"Sighup", Stop::Sighup},
                                           StopCase{"ShutdownService", Stop::ShutdownService},
                                           StopCase{"KillServing", Stop::KillServing},
                                           StopCase{"SigtermWhileAFileIsOpen", Stop::SigtermWhileAFileIsOpen}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cloudapi::testing::normal_user_stop
