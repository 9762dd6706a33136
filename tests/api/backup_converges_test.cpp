// A backup converges through the real executable: a local-folder source
// backed up to a local folder and to an apache2 WebDAV share, every kind of
// change reaching both (also a share stopped for a while, with a restart of
// the service in between), judged by manifests of the files; a copy that
// gives up at the share is named in the status until a later one succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

class BackupConverges : public ::testing::Test {
protected:
    void SetUp() override {
        if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
        service_ = std::make_unique<RunningService>("backup-converges");
        local_root_ = service_->home() / "local-root";
        const auto source = local_root_ / "up" / "src";
        std::filesystem::create_directories(source / "docs" / "deep");
        for (int i = 0; i < 10; ++i) {
            std::ofstream(source / ("f0" + std::to_string(i) + ".txt")) << "file " << i << std::string(100 * i, 'x');
        }
        std::ofstream(source / "docs" / "a.txt") << "docs a";
        std::ofstream(source / "docs" / "deep" / "b.txt") << "docs deep b";
        std::ofstream(source / "big.bin") << std::string(3 * 1024 * 1024, '1');
        // What the destinations held before the backup.
        std::filesystem::create_directories(local_root_ / "dst");
        std::ofstream(local_root_ / "dst" / "mine.txt") << "the destination's own file";
        server_->make_folder("dst");
        server_->write_file("dst/mine.txt", "the destination's own file");
        cloudapi::testing::save_webdav_and_local_accounts(service_->home(), *server_, local_root_);
        service_->start();
    }

    bool phase(const char* name) {
        const auto run = service_->python("backup_converges", {{"LOCAL_ROOT", local_root_.string()},
                                                               {"SHARE", server_->share().string()},
                                                               {"PHASE", name}});
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.output << "\nservice:\n" << service_->run()->output();
        return run.exit_code == 0;
    }

    std::unique_ptr<WebDavTestServer> server_;
    std::unique_ptr<RunningService> service_;
    std::filesystem::path local_root_;
};

TEST_F(BackupConverges, EditsAFolderAboveTheSourceAndWalksReachBothDestinations) {
    ASSERT_TRUE(phase("start"));
    ASSERT_TRUE(phase("edits"));
    ASSERT_TRUE(phase("ancestor"));
    phase("walks");
}

TEST_F(BackupConverges, DeletesAndRenamesMadeWhileTheShareIsAwayReachItAfterARestart) {
    ASSERT_TRUE(phase("start"));
    server_->stop();
    ASSERT_TRUE(phase("away"));
    service_->stop();
    service_->start();
    ASSERT_TRUE(phase("restarted"));
    server_->restart();
    phase("back");
}

TEST_F(BackupConverges, ACopyTheShareRefusesIsNamedUntilALaterCopySucceeds) {
    ASSERT_TRUE(phase("refused"));
    service_->stop();
    service_->start();
    phase("refused_restarted");
}

}  // namespace
}  // namespace api_test
