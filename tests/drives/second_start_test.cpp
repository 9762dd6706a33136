// A second start on a data folder that a serving process uses, through the
// supervisor as `make run` starts it: it ends at once with a failure that
// names the folder and the holder's pid, starts nothing again, touches no
// file of the folder, and the first service's write through its drive,
// open all along, still reaches the server whole.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "mount_fixture.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

std::string whole_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Fn>
bool holds_within(Fn done, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Every file of the data folder with its size and modification time; the
// lock file and the log folder aside, which a second start may touch.
using FolderState = std::map<std::string, std::tuple<std::uintmax_t, stdfs::file_time_type>>;

FolderState folder_state(const stdfs::path& home, const stdfs::path& skip) {
    FolderState state;
    for (auto it = stdfs::recursive_directory_iterator(home); it != stdfs::recursive_directory_iterator(); ++it) {
        const auto relative = stdfs::relative(it->path(), home).string();
        if (it->path() == skip || relative == "log") {
            it.disable_recursion_pending();
            continue;
        }
        if (relative == "tavrin.lock" || !it->is_regular_file()) continue;
        state[relative] = {it->file_size(), it->last_write_time()};
    }
    return state;
}

// The serving process under the supervisor `pid`: the children of every
// thread of it, as any worker thread may have started it.
pid_t only_child_of(pid_t pid) {
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(stdfs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        if (list >> child) return child;
    }
    return 0;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST(SecondStart, EndsAtOnceAndLeavesTheRunningServiceAndItsFolderAlone) {
    if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);

    const stdfs::path home = stdfs::path(std::getenv("TAVRIN_HOME")) / "drive-second-start";
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    save_webdav_account(home, server);
    MountFolder mnt;
    std::ofstream(home / "config.toml") << dav_mount_config(free_tcp_port(), mnt.path(), false);

    ExecutableRun first(home, {});
    ASSERT_TRUE(first.wait_for_output("system initialized!")) << first.output();
    ASSERT_TRUE(holds_within([&] { return mounted(mnt.path()); }, 300)) << first.output();
    const pid_t holder = only_child_of(first.pid());
    ASSERT_GT(holder, 0);

    const std::string head = "the first half, written before the second start\n" + std::string(50000, 'a');
    const std::string tail = "the second half, after it\n" + std::string(50000, 'b');
    // Synced, so that the service has the first half before the snapshot.
    const int open_write = ::open((mnt.path() / "open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(open_write, 0);
    ASSERT_EQ(::write(open_write, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::fsync(open_write), 0);
    const FolderState before = folder_state(home, mnt.path());

    ExecutableRun second(home, {});
    EXPECT_NE(second.wait_exit(), 0) << second.output();
    const std::string& said = second.output();
    EXPECT_NE(said.find(home.string()), std::string::npos) << said;
    EXPECT_NE(said.find("pid " + std::to_string(holder)), std::string::npos) << said;
    // One serving process tried, and gave up before its start-up.
    EXPECT_EQ(occurrences(said, "in use by another tavrin process"), 1u) << said;
    EXPECT_EQ(said.find("welcome to tavrin"), std::string::npos) << said;
    EXPECT_EQ(said.find("system initialized!"), std::string::npos) << said;
    EXPECT_EQ(folder_state(home, mnt.path()), before);

    ASSERT_EQ(::write(open_write, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(::close(open_write), 0) << first.output();
    EXPECT_TRUE(holds_within([&] { return whole_file(server.share() / "open.txt") == head + tail; }, 1200))
        << first.output();

    first.ctrl_c();
    EXPECT_EQ(first.wait_exit(), 0) << first.output();
    stdfs::remove_all(home);
}

}  // namespace
}  // namespace cloudapi::testing
