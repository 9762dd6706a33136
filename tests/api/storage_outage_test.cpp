// Uploads to a WebDAV account (apache2) whose server is away for a while or
// refuses files, through the real executable, which runs all along: they
// wait and arrive once the server is back, and a failed one starts again
// when the user resumes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

class StorageOutage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
        server_->make_folder("keep");
        service_ = std::make_unique<RunningService>("storage-outage");
        cloudapi::testing::save_webdav_account(service_->home(), *server_);
        cloudapi::testing::write_system_settings(service_->home(), "\"upload_delay_secs\": 0");
        service_->start();
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->stop(), 0) << service_->run()->output();
        }
    }
    bool phase(const std::string& name) {
        const auto run = service_->python("storage_outage", {{"PHASE", name},
                                                             {"STORAGE", server_->share().string()},
                                                             {"COUNT", "150"},
                                                             {"OUTAGE", "35"}});
        EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.output << "\nservice:\n" << service_->run()->output();
        return run.exit_code == 0;
    }

    std::unique_ptr<WebDavTestServer> server_;
    std::unique_ptr<RunningService> service_;
};

// A server that refuses connections for a while: every upload waits for it
// and arrives once it is back, without a restart of the service.
TEST_F(StorageOutage, UploadsWaitForTheServerAndArriveOnceItIsBack) {
    if (!phase("list")) return;
    server_->stop();
    const bool waited = phase("write");
    server_->restart();
    if (waited) phase("back");
}

// An upload the server fails for good starts again when the user resumes
// the uploads, once the server stores files again.
TEST_F(StorageOutage, AFailedUploadStartsAgainWhenResumed) {
    if (!phase("list")) return;
    const auto keep = server_->share() / "keep";
    const auto writable = fs::status(keep).permissions();
    fs::permissions(keep, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const bool refused = phase("refused");
    fs::permissions(keep, writable);
    if (refused) phase("resume");
}

}  // namespace
}  // namespace api_test
