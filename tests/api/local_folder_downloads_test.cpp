// Downloads of local-folder files through the real executable, over "/dav"
// and as file streams: whole files, ranges, a locked file, an encrypted
// folder's file and files being written all read back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "api/api_service.hpp"
#include "storages/apilocalfile.hpp"
#include "support/served_account.hpp"

namespace api_test {
namespace {

TEST(LocalFolderDownloads, DavAndStreamsGiveTheBytesTheTreeHolds) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("local-folder-downloads");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_accounts(
        service.home(), {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"}});
    service.start();
    const ScriptRun run = service.python("local_folder_downloads", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
