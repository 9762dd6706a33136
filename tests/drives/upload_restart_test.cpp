// A file written through the mount of the real serving process and closed is
// safe from that moment: the process killed with SIGKILL right after the
// close, while the upload still waits out its delay, starts again with the
// upload's record and temporary file in place, and the upload completes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "mount_fixture.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

std::string settings_with_upload_delay(int seconds) {
    return "{\"dir_cache_ttl_secs\": 60, \"max_preprocess_tasks\": 4, \"max_process_tasks\": 4, "
           "\"upload_delay_secs\": " +
           std::to_string(seconds) + "}";
}

std::string file_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 100 ms, up to `tries` times.
template <class Fn>
bool eventually(Fn done, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

TEST(DriveUploadRestart, AFileClosedBeforeAKillIsUploadedAfterTheNextStart) {
    if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);

    const stdfs::path home = stdfs::path(std::getenv("TAVRIN_HOME")) / "drive-upload-restart";
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    save_webdav_account(home, server);
    MountFolder mnt;
    std::ofstream(home / "config.toml") << dav_mount_config(free_tcp_port(), mnt.path(), false);
    std::ofstream(home / "systemsettings.json") << settings_with_upload_delay(600);

    const std::string content = "written before the kill\n" + std::string(100000, 'k');
    {
        ExecutableRun run(home, {"Start-Service", "1"});
        ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
        ASSERT_TRUE(eventually([&] { return mounted(mnt.path()); }, 300)) << run.output();
        {
            std::ofstream out(mnt.path() / "kept.txt", std::ios::binary);
            out << content;
            out.close();
            ASSERT_TRUE(out) << "the write through the mount failed\n" << run.output();
        }
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait_exit(), 128 + SIGKILL) << run.output();
    }
    shell("fusermount3 -u -z '" + mnt.str() + "' 2>/dev/null");
    // The upload waited out its delay: nothing reached the server before the kill.
    ASSERT_FALSE(stdfs::exists(server.share() / "kept.txt"));
    ASSERT_TRUE(stdfs::exists(home / "tavrin.db"));
    // The written bytes wait in a temporary file that the next start must keep.
    bool temp_file_kept = false;
    for (const auto& item : stdfs::recursive_directory_iterator(home / "temp"))
        temp_file_kept = temp_file_kept || (item.is_regular_file() && file_text(item.path()) == content);
    ASSERT_TRUE(temp_file_kept);

    std::ofstream(home / "systemsettings.json", std::ios::trunc) << settings_with_upload_delay(0);
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    const stdfs::path uploaded = server.share() / "kept.txt";
    EXPECT_TRUE(eventually([&] { return file_text(uploaded) == content; }, 1200))
        << "the restored upload never reached the server\n"
        << run.output();
    // The drive shows the file as well once the process is back.
    EXPECT_TRUE(eventually([&] { return file_text(mnt.path() / "kept.txt") == content; }, 300))
        << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    EXPECT_FALSE(mounted(mnt.path()));
    stdfs::remove_all(home);
}

}  // namespace
}  // namespace cloudapi::testing
