// The real serving process stopped while a file of a WebDAV account is read
// through its mount: the downloads and their read-ahead end before what they
// use goes, the process exits with 0 and the mount is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <cstring>
#include <iterator>

#include "hanging_mount.hpp"
#include "mount_fixture.hpp"
#include "served_drives.hpp"
#include "support/eventually.hpp"
#include "support/served_account.hpp"
#include "support/executable_run.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kFileBytes = 256u << 20;

TEST(DriveShutdown, SigtermDuringALargeReadEndsCleanlyAndUnmounts) {
    if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    server.write_file("big.bin", std::string(kFileBytes, 'b'));

    const stdfs::path home = stdfs::path(std::getenv("TAVRIN_HOME")) / "drive-shutdown";
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    save_webdav_account(home, server);
    MountFolder mnt;
    std::ofstream(home / "config.toml") << dav_mount_config(free_tcp_port(), mnt.path(), true);

    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    const stdfs::path file = mnt.path() / "big.bin";
    int fd = -1;
    for (int i = 0; i < 300 && fd < 0; ++i) {
        fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(fd, 0) << "the mount never showed the file\n" << run.output();

    // The first megabyte starts the downloads and their read-ahead; the stop
    // then comes while the rest is still being fetched, and the reader goes
    // on, a megabyte at a time with pauses (a slow consumer, so that the stop
    // finds the file half read), until the mount answers no more.
    std::vector<char> chunk(1 << 20);
    ASSERT_EQ(::read(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::thread reader([&] {
        for (;;) {
            if (::read(fd, chunk.data(), chunk.size()) <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    });
    run.signal(SIGTERM);
    const int code = run.wait_exit();
    reader.join();

    EXPECT_EQ(code, 0) << run.output();
    EXPECT_NE(run.output().find("system shutdown!"), std::string::npos) << run.output();
    EXPECT_FALSE(mounted(mnt.path()));
    stdfs::remove_all(home);
}

// Whether a log file of the data folder holds `text`.
bool log_mentions(const stdfs::path& home, const std::string& text) {
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(home / "log", ec)) {
        std::ifstream in(item.path());
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find(text) != std::string::npos) return true;
    }
    return false;
}

// The local-folder account's folder stops answering under a drive request
// (a look-up inside a folder that stops answering): SIGTERM still ends the
// service, whose drives are gone, not left dead, and the program that waited
// on the drive has its answer; the process is gone once the folder answers.
TEST(DriveShutdown, SigtermEndsTheServiceWhileADriveCallbackNeverReturns) {
    if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    MountFolder hung_folder;
    HangingMount hung(hung_folder.path());
    ServedDrives drives("shutdown-hung-callback", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = hung.folder()});
    ASSERT_TRUE(drives.start());
    const stdfs::path local = drives.mount(DriveKind::Local);
    const stdfs::path dav = drives.mount(DriveKind::WebDav);
    ASSERT_TRUE(stdfs::is_directory(local / "slow"));
    std::atomic<bool> answered{false};
    std::thread looker([&] {
        struct stat st {};
        (void)::stat((local / "slow" / "inside").c_str(), &st);
        answered = true;
    });
    ASSERT_TRUE(eventually([&] { return hung.waiting() > 0; }, std::chrono::seconds(60)));
    drives.run()->signal(SIGTERM);
    EXPECT_TRUE(eventually([&] { return log_mentions(drives.home(), "system disposed, bye bye!"); },
                           std::chrono::seconds(60)))
        << "the shutdown did not end";
    EXPECT_FALSE(mounted(local));
    EXPECT_FALSE(mounted(dav));
    struct stat st {};
    EXPECT_EQ(::stat(local.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return answered.load(); }, std::chrono::seconds(60)));
    EXPECT_GT(hung.waiting(), 0) << "the folder answered before the end: nothing was proven";
    hung.release();
    looker.join();
    EXPECT_EQ(drives.stop(), 0);
}

}  // namespace
}  // namespace cloudapi::testing
