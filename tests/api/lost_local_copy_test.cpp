// An upload whose local copy is lost during the run, through the real
// executable with a WebDAV account (apache2): its record stays in error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// While the uploads of a new file and of a replaced one wait for their
// stopped server, their local copies are taken out of the temporary folder;
// when the server is back the uploads are tried again and stay listed in
// error; once the copies are back, a resume uploads them.
TEST(LostLocalCopy, TheUploadStaysListedInErrorInsteadOfVanishing) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    server.make_folder("keep");
    RunningService service("lost-local-copy");
    const fs::path local_root = service.home() / "local-share";
    fs::create_directories(local_root);
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    cloudapi::testing::write_system_settings(service.home(), "\"upload_delay_secs\": 0");
    service.start();
    const auto phase = [&](const std::string& name) {
        const auto run = service.python("lost_local_copy", {{"PHASE", name}, {"STORAGE", server.share().string()}});
        EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.output << "\nservice:\n" << service.run()->output();
        return run.exit_code == 0;
    };
    if (!phase("list")) return;
    server.stop();
    const bool waiting = phase("write");
    // Taken away as a mount over the folder or a disk gone would hide them.
    const fs::path away = service.beside("copies-away");
    fs::create_directories(away);
    std::size_t moved = 0;
    for (const auto& item : fs::directory_iterator(service.home() / "temp")) {
        if (!item.is_regular_file()) continue;
        fs::rename(item.path(), away / item.path().filename());
        ++moved;
    }
    EXPECT_GT(moved, 0u) << "no local copy in " << service.home() / "temp";
    server.restart();
    if (waiting && phase("judge")) {
        for (const auto& item : fs::directory_iterator(away)) {
            fs::rename(item.path(), service.home() / "temp" / item.path().filename());
        }
        phase("found");
    }
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

}  // namespace
}  // namespace api_test
