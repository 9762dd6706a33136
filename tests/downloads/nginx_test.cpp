// Reads through download sessions from a real nginx on loopback: ranges as
// a common web server answers them, sequential and random reads, and two
// readers at once.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

#include "transfers/download/downloader_table.hpp"
#include "downloads_support.hpp"
#include "support/executable_run.hpp"
#include "support/text_files.hpp"

namespace cloudapi {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::lazy_read;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::vfs::entry::EntryPtr;

namespace {

using testing::eventually;
using testing::ScopedRegistration;
using testing::ScriptedUrlProvider;

// Starts an nginx process for each test, serves one generated file from a temporary directory and
// reads it back through lazy_read(). SetUp() writes the file and the configuration, starts the
// server and then gives the scripted storage a link to it. The tests compare what they read with
// content_, the same bytes in memory. TearDown() goes the other way: the Downloader first, then
// the server, then the directory.
constexpr std::uint64_t kNginxKiB = 1024;
constexpr std::uint64_t kNginxMiB = 1024 * kNginxKiB;
const std::filesystem::path kNginx = "/usr/sbin/nginx";

class NginxReads : public testing::EntryTest {
protected:
    void SetUp() override {
        // A skip returns before EntryTest::SetUp(), but gtest still calls TearDown(). That is why
        // TearDown() makes the same check first and then leaves the base class alone.
        if (!std::filesystem::exists(kNginx)) GTEST_SKIP() << "nginx is missing";
        EntryTest::SetUp();
        root_ = std::filesystem::temp_directory_path() / ("tavrin-nginx-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "www");
        std::filesystem::create_directories(root_ / "tmp");
        // The 17 bytes past 20 MiB make the file end off any round boundary, so that the last read
        // of a run is a short one.
        content_.resize(20 * kNginxMiB + 17);
        for (std::uint64_t i = 0; i < content_.size(); ++i) content_[i] = testing::fake_pattern_byte(i);
        testing::write_file(root_ / "www" / "file.bin", content_);
        // An nginx started by root runs its workers as another user, who must be able to enter
        // both directories and read the file.
        std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add);
        std::filesystem::permissions(root_ / "www", std::filesystem::perms::all, std::filesystem::perm_options::add);
        std::filesystem::permissions(root_ / "www" / "file.bin", std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
        port_ = testing::free_tcp_port();
        const std::string r = root_.string();
        // The pid file, log and temporary paths are put under root_, since nginx's default places
        // may not be writable for the user who runs the tests.
        testing::write_file(root_ / "nginx.conf",
                            "worker_processes 1;\npid " + r + "/nginx.pid;\nerror_log " + r +
                                "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                                " client_body_temp_path " + r + "/tmp/b;\n proxy_temp_path " + r +
                                "/tmp/p;\n fastcgi_temp_path " + r + "/tmp/f;\n uwsgi_temp_path " + r +
                                "/tmp/u;\n scgi_temp_path " + r + "/tmp/s;\n server { listen 127.0.0.1:" +
                                std::to_string(port_) + "; root " + r + "/www; }\n}\n");
        const std::string command = kNginx.string() + " -c " + r + "/nginx.conf -e " + r + "/error.log";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // nginx puts itself in the background, so the command can return before the pid file is
        // there. TearDown() needs that file to find the process.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "nginx.pid"); }));

        file_ = testing::scripted_file(*storage_, *acc, "nginx", content_.size());
        std::lock_guard lock(script_->mutex);
        script_->links = {vfs::provider::DownloadUrl{"http://127.0.0.1:" + std::to_string(port_) + "/file.bin", {}, std::nullopt}};
    }

    void TearDown() override {
        if (!std::filesystem::exists(kNginx)) return;
        // file_ is still null if SetUp() stopped at a failed assertion. The Downloader is stopped
        // while the server still runs, so that its threads do not meet a server that has gone.
        if (file_) {
            if (const auto downloader = downloaders().remove(VPath(file_->get_path()))) stop_downloader(*downloader);
        }
        std::ifstream pid_file(root_ / "nginx.pid");
        pid_t pid = 0;
        // Without a readable pid file pid is 0, and kill() with 0 would signal the test's own
        // process group.
        if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
        // nginx deletes its pid file as it exits, so the wait keeps the directory in place until
        // then, for 5 s at most.
        eventually([&] { return !std::filesystem::exists(root_ / "nginx.pid"); }, std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        EntryTest::TearDown();
    }

    std::string read(std::uint64_t offset, std::uint64_t length) {
        auto got = testing::run(lazy_read(*file_, 1, offset, length));
        EXPECT_TRUE(got) << got.error().display();
        return got ? testing::text_of(*got) : std::string();
    }

    // The order of these members matters: storage_ is built from script_, and scripted_ from
    // storage_.
    std::shared_ptr<ScriptedUrlProvider::Script> script_ = std::make_shared<ScriptedUrlProvider::Script>();
    std::shared_ptr<ScriptedUrlProvider> storage_ = std::make_shared<ScriptedUrlProvider>(script_);
    ScopedRegistration scripted_{storage_, "/scripted"};
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    std::string content_;
    EntryPtr file_;
};

TEST_F(NginxReads, SequentialAndRandomReadsGiveTheFile) {
    for (std::uint64_t at = 0; at < 6 * kNginxMiB; at += 128 * kNginxKiB) {
        ASSERT_EQ(read(at, 128 * kNginxKiB), content_.substr(at, 128 * kNginxKiB)) << at;
    }
    // A jump far ahead, one back, one over the end and one of several megabytes. The third asks
    // for 100 bytes where 5 are left, and substr() cuts the expected text to 5 as well.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> jumps = {
        {15 * kNginxMiB + 3, 70000}, {kNginxMiB, 10}, {content_.size() - 5, 100}, {9 * kNginxMiB, 3 * kNginxMiB}};
    for (const auto& [at, length] : jumps) {
        EXPECT_TRUE(read(at, length) == content_.substr(at, length)) << at;
    }
    const auto downloader = downloaders().find(VPath(file_->get_path()));
    ASSERT_TRUE(downloader);
    // The reads pass the same number 1, yet the jumps must have opened further sessions. The lock
    // is needed because the Downloader's threads may still be running.
    std::lock_guard lock(downloader->sessions_mutex);
    EXPECT_GE(downloader->sessions.size(), 3u);
}

TEST_F(NginxReads, TwoReadersAtOnce) {
    // Runs on two threads over the same file. An error comes back as text, which then fails the
    // comparison on the main thread. The second reader takes 32 pieces of 256 KiB and a last one
    // of 17 bytes.
    auto reader = [&](std::uint64_t from, std::uint64_t to) {
        std::string out;
        for (std::uint64_t at = from; at < to; at += 256 * kNginxKiB) {
            auto got = block_on(lazy_read(*file_, 1, at, std::min<std::uint64_t>(256 * kNginxKiB, to - at)));
            if (!got) return std::string("error: ") + got.error().display();
            out += testing::text_of(*got);
        }
        return out;
    };
    auto first = std::async(std::launch::async, reader, 0, 8 * kNginxMiB);
    auto second = std::async(std::launch::async, reader, 12 * kNginxMiB, content_.size());
    EXPECT_TRUE(first.get() == content_.substr(0, 8 * kNginxMiB));
    EXPECT_TRUE(second.get() == content_.substr(12 * kNginxMiB));
}

}  // namespace
}  // namespace cloudapi
