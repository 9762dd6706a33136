// Encrypted folders across a restart of the real executable, with a
// local-folder account and an apache2 WebDAV account: files whose uploads
// wait when the service stops or dies reach the WebDAV server sealed at the
// next start, whether the folder is unlocked then or locked; the times rsync
// sets are kept as in a plain folder of the same account.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

struct PendingStop {
    const char* mode;  // "unlocked": the password saved; "locked": not
    bool killed;       // kill -9 rather than a graceful stop
};

std::string pending_stop_name(const ::testing::TestParamInfo<PendingStop>& info) {
    return std::string(info.param.mode == std::string("unlocked") ? "Unlocked" : "Locked") +
           (info.param.killed ? "AfterAKill" : "AfterAStop");
}

class PendingSealedUploads : public ::testing::TestWithParam<PendingStop> {
protected:
    void SetUp() override {
        if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    }

    void expect_script(RunningService& service, const std::map<std::string, std::string>& env) {
        const ScriptRun run = service.python("encrypted_folder_pending_restart", env);
        EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    }
};

// Written within the upload delay, then a stop or a kill -9, then a start
// with no delay: the uploads kept in the store go to the WebDAV server.
TEST_P(PendingSealedUploads, ReachTheWebDavServerSealedAtTheNextStart) {
    const PendingStop stop = GetParam();
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service(std::string("pending-sealed-") + stop.mode + (stop.killed ? "-killed" : "-stopped"));
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 600)");
    const std::map<std::string, std::string> env{{"SHARE", server.share().string()}, {"MODE", stop.mode}};
    service.start();
    auto write = env;
    write["PHASE"] = "write";
    expect_script(service, write);
    if (stop.killed) {
        service.run()->signal(SIGKILL);
        service.run()->wait_exit();
    } else {
        EXPECT_EQ(service.stop(), 0) << service.run()->output();
    }
    if (HasFailure()) return;
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    auto after = env;
    after["PHASE"] = "after";
    expect_script(service, after);
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(StopsAndLockStates, PendingSealedUploads,
                         ::testing::Values(PendingStop{"unlocked", false}, PendingStop{"unlocked", true},
                                           PendingStop{"locked", false}, PendingStop{"locked", true}),
                         pending_stop_name);

// rsync -a into an unlocked folder, a restart and an unlock, rsync -a
// again: as many files are sent again into each vault as into the plain
// folder of its account, none on the local-folder account.
TEST(EncryptedFolderTimes, ASecondRsyncAfterARestartSendsWhatAPlainFolderWould) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("encrypted-folder-rsync-times");
    const auto local_root = service.home() / "local-root";
    const auto source = service.home() / "rsync-source";
    std::filesystem::create_directories(local_root);
    std::filesystem::create_directories(source);
    // Sizes on both sides of the cipher block, times a year back and more.
    const std::size_t sizes[] = {0, 1, 4096, 65535, 65536, 65537, 200000};
    for (std::size_t i = 0; i < 14; ++i) {
        const auto file = source / ("f" + std::to_string(i) + ".bin");
        cloudapi::testing::write_file(file, std::string(sizes[i % 7], static_cast<char>('a' + i)));
        std::filesystem::last_write_time(
            file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * (400 + i)));
    }
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    cloudapi::testing::MountDir mount(service.beside("mnt"));
    const std::map<std::string, std::string> env{{"SHARE", server.share().string()},
                                                 {"LOCAL_ROOT", local_root.string()},
                                                 {"MOUNT_DIR", mount.str()},
                                                 {"SOURCE", source.string()}};
    for (const char* phase : {"first", "again"}) {
        service.start();
        auto with_phase = env;
        with_phase["PHASE"] = phase;
        const ScriptRun run = service.python("encrypted_folder_rsync_times", with_phase);
        EXPECT_EQ(run.exit_code, 0) << phase << ":\n" << run.output << "\nservice:\n" << service.run()->output();
        EXPECT_EQ(service.stop(), 0) << service.run()->output();
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace api_test
