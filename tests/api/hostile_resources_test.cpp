// Resources one API client could take from all others, tried through the
// real executable over a local-folder account: open file handles past
// their cap, and named pipes nobody writes to.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "storages/apilocalfile.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"

namespace api_test {
namespace {

class HostileResources : public ::testing::Test {
protected:
    void start(const std::string& name) {
        service_ = std::make_unique<RunningService>(name);
        local_root_ = service_->home() / "local-root";
        std::filesystem::create_directories(local_root_);
        cloudapi::testing::save_accounts(
            service_->home(),
            {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root_.string()), "/local"}});
        service_->start();
    }

    void run_script(const std::string& script, std::map<std::string, std::string> env = {}) {
        env["LOCAL_ROOT"] = local_root_.string();
        const ScriptRun run = service_->python(script, env);
        EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service_->run()->output();
    }

    std::unique_ptr<RunningService> service_;
    std::filesystem::path local_root_;
};

TEST_F(HostileResources, CreateFilePastTheCapIsRefusedAndTheRestStillAnswers) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    start("file-handle-cap");
    run_script("file_handle_cap");
}

// Reads of a pipe over /dav, /static and the drive are refused as not
// permitted, never left waiting for a writer, so that enough of them cannot
// take every thread for blocking work from the folder's regular files.
TEST_F(HostileResources, NamedPipesAreRefusedAndTheFolderStillServes) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    start("local-named-pipes");
    if (!cloudapi::testing::fuse_usable()) {
        run_script("local_named_pipes");
        return;
    }
    cloudapi::testing::MountDir mount(service_->beside("mnt"));
    run_script("local_named_pipes", {{"MOUNT_DIR", mount.str()}});
}

TEST_F(HostileResources, CancelledListingsKeepNoFolderHandle) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    start("cancelled-listings");
    run_script("cancelled_listings");
}

// CreateFile calls given up half-way give back their handle and their slot
// of the token's cap.
TEST_F(HostileResources, CancelledCreatesKeepNoHandleNorSlot) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    start("cancelled-creates");
    run_script("cancelled_creates");
}

// Paths of a large local folder are looked up one by one, never by
// listing the folder for each: "select all, delete" of 20,000 files
// answers, and the drive makes and renames files in a large folder.
TEST_F(HostileResources, LargeLocalFoldersAreNotListedForEachPath) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    start("large-local-folders");
    if (!cloudapi::testing::fuse_usable()) {
        run_script("large_local_folders");
        return;
    }
    cloudapi::testing::MountDir mount(service_->beside("mnt"));
    run_script("large_local_folders", {{"MOUNT_DIR", mount.str()}});
}

}  // namespace
}  // namespace api_test
