// Times, moves across accounts and a hang-up, through the drive of the real
// executable: "/" mounted with a local-folder account at /local and a WebDAV
// account on apache2 at /dav, used with ordinary programs (rsync, touch, mv).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "mount_fixture.hpp"
#include "support/eventually.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace drive_times_moves {
namespace {

namespace stdfs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::MountFolder;
using cloudapi::testing::WebDavTestServer;

// 2001-02-03 00:00:00 UTC and a time well after it.
constexpr long kYear2001 = 981158400;
constexpr long kYear2020 = 1577836800;

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long mtime_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_mtim.tv_sec);
}

// Every log file of the folder, one after the other.
std::string log_text(const stdfs::path& folder) {
    std::string text;
    std::error_code error;
    for (const auto& item : stdfs::recursive_directory_iterator(folder, error)) {
        if (item.is_regular_file()) text += read_text(item.path());
    }
    return text;
}

std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

bool waits_for(const std::function<bool()>& done) {
    return cloudapi::testing::eventually(done, std::chrono::minutes(2));
}

std::string root_mount_config(std::uint16_t port, const stdfs::path& mount_point) {
    return "[webconfig]\nhttp_port = " + std::to_string(port) + "\n\n[[mount_points]]\n" +
           "name = \"all\"\nsource_path = \"/\"\nmount_point = \"" + mount_point.string() +
           "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\n" +
           "local_mount = true\nauto_mount = true\n";
}

// The data folder with both accounts, the mount of "/" and its apache2.
class AccountsOnTheDrive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cloudapi::testing::fuse_available()) GTEST_SKIP() << "no FUSE here";
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
        home_ = stdfs::path(std::getenv("TAVRIN_HOME")) /
                ("times-moves-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        stdfs::remove_all(home_);
        stdfs::create_directories(local_root());
        cloudapi::testing::save_webdav_and_local_accounts(home_, *server_, local_root());
        std::ofstream(home_ / "config.toml")
            << root_mount_config(cloudapi::testing::free_tcp_port(), mnt_.path());
        upload_delay(0);
    }
    void TearDown() override {
        if (run_) {
            run_->signal(SIGTERM);
            EXPECT_EQ(run_->wait_exit(), 0) << run_->output();
            EXPECT_FALSE(cloudapi::testing::mounted(mnt_.path()));
        }
        run_.reset();
        if (!home_.empty()) stdfs::remove_all(home_);
    }

    void upload_delay(int seconds) {
        cloudapi::testing::write_system_settings(home_, "\"upload_delay_secs\": " + std::to_string(seconds));
    }

    // Starts the serving process (or the supervisor) and waits for the mount.
    ExecutableRun& start(bool supervised = false) {
        std::vector<std::string> args;
        if (!supervised) args = {"Start-Service", "1"};
        run_ = std::make_unique<ExecutableRun>(home_, args);
        EXPECT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        EXPECT_TRUE(waits_for([&] { return stdfs::exists(drive() / "local") && stdfs::exists(drive() / "dav"); }))
            << run_->output();
        return *run_;
    }

    stdfs::path local_root() const { return home_ / "local-root"; }
    const stdfs::path& drive() const { return mnt_.path(); }
    std::string output() const { return run_ ? run_->output() : std::string(); }

    std::unique_ptr<WebDavTestServer> server_;
    stdfs::path home_;
    MountFolder mnt_;
    std::unique_ptr<ExecutableRun> run_;
};

TEST_F(AccountsOnTheDrive, RsyncIntoALocalFolderConvergesAndASetTimeIsKept) {
    const stdfs::path source = home_ / "rsync-source";
    for (int i = 0; i < 5; ++i) {
        cloudapi::testing::write_file(source / ("sub" + std::to_string(i % 2)) / ("f" + std::to_string(i)),
                                      std::string(1000 + i * 313, static_cast<char>('a' + i)));
    }
    ASSERT_EQ(cloudapi::testing::shell("touch -d 2010-05-06 " + quoted(source / "sub0" / "f0")).status, 0);
    start();
    const stdfs::path target = drive() / "local" / "mirror";
    const std::string rsync = "rsync -a --stats " + quoted(source) + "/ " + quoted(target) + "/ 2>&1";
    auto first = cloudapi::testing::shell(rsync);
    ASSERT_EQ(first.status, 0) << first.out << output();
    auto second = cloudapi::testing::shell(rsync);
    ASSERT_EQ(second.status, 0) << second.out << output();
    EXPECT_NE(second.out.find("Number of regular files transferred: 0"), std::string::npos)
        << second.out;
    EXPECT_EQ(mtime_of(local_root() / "mirror" / "sub0" / "f0"), mtime_of(source / "sub0" / "f0"));

    // A time set through the drive is the disk file's, and it is what the
    // drive shows after the folder has been listed again from the disk.
    const stdfs::path file = drive() / "local" / "mirror" / "sub1" / "f1";
    ASSERT_EQ(cloudapi::testing::shell("touch -d 2001-02-03T00:00:00Z " + quoted(file)).status, 0);
    EXPECT_EQ(mtime_of(local_root() / "mirror" / "sub1" / "f1"), kYear2001);
    EXPECT_EQ(mtime_of(file), kYear2001);
    auto listed = cloudapi::testing::shell("ls -l --time-style=+%Y " + quoted(file.parent_path()));
    EXPECT_NE(listed.out.find(" 2001 f1"), std::string::npos) << listed.out;
    EXPECT_EQ(mtime_of(file), kYear2001);
    // A write moves it again.
    ASSERT_EQ(cloudapi::testing::shell("echo more >> " + quoted(file)).status, 0);
    EXPECT_GT(mtime_of(file), kYear2020);
    EXPECT_GT(mtime_of(local_root() / "mirror" / "sub1" / "f1"), kYear2020);
}

TEST_F(AccountsOnTheDrive, AWriteMovesTheTimeOfAWebDavFile) {
    server_->write_file("old.txt", "a\n");
    ASSERT_EQ(cloudapi::testing::shell("touch -d 2001-02-03T00:00:00Z " + quoted(server_->share() / "old.txt")).status, 0);
    start();
    const stdfs::path file = drive() / "dav" / "old.txt";
    ASSERT_EQ(mtime_of(file), kYear2001) << output();
    ASSERT_EQ(cloudapi::testing::shell("echo b >> " + quoted(file)).status, 0);
    EXPECT_GT(mtime_of(file), kYear2020);
    ASSERT_TRUE(waits_for([&] { return read_text(server_->share() / "old.txt") == "a\nb\n"; })) << output();
    // The uploaded file's own time, once the folder is listed again.
    EXPECT_TRUE(waits_for([&] {
        (void)cloudapi::testing::shell("ls -l " + quoted(drive() / "dav") + " >/dev/null");
        return mtime_of(file) > kYear2020;
    })) << output();
}

// A rename that would copy the data is refused with EXDEV, so that mv
// copies the file itself and returns when it is complete at its destination.
TEST_F(AccountsOnTheDrive, AMoveToAnotherAccountAnswersExdevAndMvMovesTheData) {
    const std::string content(300000, 'm');
    cloudapi::testing::write_file(local_root() / "moved.bin", content);
    cloudapi::testing::write_file(local_root() / "tree" / "inner.txt", "inner\n");
    start();
    const stdfs::path from = drive() / "local" / "moved.bin";
    const stdfs::path to = drive() / "dav" / "moved.bin";
    ASSERT_TRUE(stdfs::exists(from)) << output();
    errno = 0;
    EXPECT_EQ(::rename(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(stdfs::exists(local_root() / "moved.bin"));
    EXPECT_FALSE(stdfs::exists(to));

    auto moved = cloudapi::testing::shell("mv " + quoted(from) + " " + quoted(to) + " 2>&1");
    ASSERT_EQ(moved.status, 0) << moved.out << output();
    EXPECT_TRUE(read_text(to) == content) << "the moved file differs";
    EXPECT_FALSE(stdfs::exists(from));
    EXPECT_FALSE(stdfs::exists(local_root() / "moved.bin"));
    EXPECT_TRUE(waits_for([&] { return read_text(server_->share() / "moved.bin") == content; })) << output();

    // A folder goes the same way, and back.
    moved = cloudapi::testing::shell("mv " + quoted(drive() / "local" / "tree") + " " + quoted(drive() / "dav") + " 2>&1");
    ASSERT_EQ(moved.status, 0) << moved.out << output();
    EXPECT_EQ(read_text(drive() / "dav" / "tree" / "inner.txt"), "inner\n");
    EXPECT_FALSE(stdfs::exists(local_root() / "tree"));
    moved = cloudapi::testing::shell("mv " + quoted(to) + " " + quoted(drive() / "local" / "back.bin") + " 2>&1");
    ASSERT_EQ(moved.status, 0) << moved.out << output();
    EXPECT_TRUE(read_text(local_root() / "back.bin") == content) << "the file moved back differs";
    EXPECT_FALSE(stdfs::exists(to));
    EXPECT_TRUE(waits_for([&] { return !stdfs::exists(server_->share() / "moved.bin"); })) << output();

    // Within one account a move stays a rename.
    stdfs::create_directories(local_root() / "folder");
    EXPECT_EQ(::rename((drive() / "local" / "back.bin").c_str(), (drive() / "local" / "folder" / "back.bin").c_str()), 0)
        << std::strerror(errno);
    EXPECT_TRUE(read_text(local_root() / "folder" / "back.bin") == content);
}

// Files written through the drive and killed (SIGKILL) before their upload
// ran come back from the upload queue at the next start, still waiting: a
// move of such a file reads its local copy, never the storage (where it is
// not yet), whether mv copies it through the drive or a WebDAV MOVE hands it
// to a copy task.
TEST_F(AccountsOnTheDrive, AFileRestoredFromTheQueueAfterAKillMovesWithItsSourceReadable) {
    upload_delay(600);
    std::string content(300000, 'r');
    for (std::size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>('a' + i % 26);
    ExecutableRun& first = start();
    for (const char* name : {"by-mv.bin", "by-dav.bin"}) {
        std::ofstream out(drive() / "dav" / name, std::ios::binary);
        out << content;
        out.close();
        ASSERT_TRUE(out) << output();
    }
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    run_.reset();
    (void)cloudapi::testing::shell("fusermount3 -u -z " + quoted(drive()) + " 2>/dev/null");

    const std::uint16_t port = cloudapi::testing::free_tcp_port();
    std::ofstream(home_ / "config.toml", std::ios::trunc) << root_mount_config(port, drive());
    start();
    const stdfs::path by_mv = drive() / "dav" / "by-mv.bin";
    const stdfs::path by_dav = drive() / "dav" / "by-dav.bin";
    ASSERT_TRUE(waits_for([&] { return stdfs::exists(by_mv) && stdfs::exists(by_dav); })) << output();
    EXPECT_TRUE(read_text(by_mv) == content) << "the restored file reads wrong before the move";

    auto moved = cloudapi::testing::shell("mv " + quoted(by_mv) + " " + quoted(drive() / "local" / "by-mv.bin") + " 2>&1");
    ASSERT_EQ(moved.status, 0) << moved.out << output();
    EXPECT_TRUE(read_text(local_root() / "by-mv.bin") == content) << "the file moved by mv differs";
    EXPECT_FALSE(stdfs::exists(by_mv));

    std::string token = read_text(home_ / "device_token.txt");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/dav";
    auto sent = cloudapi::testing::shell("curl -s -o /dev/null -w '%{http_code}' -X MOVE -u 'me:" + token +
                                         "' -H 'Destination: " + base + "/local/by-dav.bin' " + base +
                                         "/dav/by-dav.bin");
    ASSERT_EQ(sent.status, 0) << sent.out;
    EXPECT_TRUE(sent.out == "201" || sent.out == "204") << sent.out;
    // The source stays readable while the copy runs, and then goes.
    EXPECT_TRUE(waits_for([&] {
        if (stdfs::exists(by_dav) && read_text(by_dav) != content) return true;
        return read_text(local_root() / "by-dav.bin") == content && !stdfs::exists(by_dav);
    })) << output();
    EXPECT_TRUE(read_text(local_root() / "by-dav.bin") == content) << "the file moved over WebDAV differs\n"
                                                                  << output();
    // The copy read the source's local copy at its first try: nothing asked
    // the server for a file it does not hold yet.
    const std::string logged = log_text(home_ / "log");
    EXPECT_EQ(logged.find("upload error for /local/by-dav.bin"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("read_from_url"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("corrupted"), std::string::npos) << logged;
}

// A file whose upload still waits is removed while a reader holds it open:
// the cancelled upload must leave the reader its content until it closes.
TEST_F(AccountsOnTheDrive, APendingUploadRemovedWhileOpenStaysReadableThroughItsHandle) {
    upload_delay(600);
    start();
    std::string content(200000, 'p');
    for (std::size_t i = 0; i < content.size(); i += 991) content[i] = static_cast<char>('a' + i % 26);
    const stdfs::path file = drive() / "dav" / "open-then-removed.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << content;
        out.close();
        ASSERT_TRUE(out) << output();
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(stdfs::exists(file));
    std::string read_back;
    char buffer[65536];
    int read_error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            read_error = errno;
            break;
        }
        if (n == 0) break;
        read_back.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(read_error, 0) << std::strerror(read_error);
    EXPECT_TRUE(read_back == content) << "read " << read_back.size() << " bytes of " << content.size();
    EXPECT_FALSE(stdfs::exists(server_->share() / "open-then-removed.bin"));
}

// Closing the terminal sends SIGHUP to the foreground process group: the
// supervisor and the serving process stop as on SIGTERM, the drive is
// unmounted and the upload waiting out its delay is kept for the next start.
TEST_F(AccountsOnTheDrive, AHangUpOfTheProcessGroupUnmountsAndKeepsTheUploadQueue) {
    upload_delay(600);
    ExecutableRun& run = start(true);
    const std::string content = "written before the hang-up\n";
    {
        std::ofstream out(drive() / "dav" / "pending.txt", std::ios::binary);
        out << content;
        out.close();
        ASSERT_TRUE(out) << output();
    }
    // The terminal is gone: what the processes write to it fails.
    run.close_output();
    ASSERT_EQ(::kill(-run.pid(), SIGHUP), 0);
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_FALSE(cloudapi::testing::mounted(drive()));
    EXPECT_EQ(cloudapi::testing::shell("ls " + quoted(drive()) + " >/dev/null 2>&1").status, 0)
        << "the mount point is left dead";
    EXPECT_FALSE(stdfs::exists(server_->share() / "pending.txt"));
    run_.reset();

    upload_delay(0);
    start();
    EXPECT_TRUE(waits_for([&] { return read_text(server_->share() / "pending.txt") == content; }))
        << "the upload queued before the hang-up was lost\n" << output();
}

}  // namespace
}  // namespace drive_times_moves
