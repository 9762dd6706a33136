// Browsing and changing files through the running executable with a WebDAV
// account (rclone serving a folder of the test) and a local-folder account,
// both restored from the saved registry at start-up: python3-grpcio and a
// gRPC-web client list, search, look up, create, rename and move, and read
// what changed in the served folders themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using cloudapi::testing::WebDavTestServer;

TEST(FileBrowseApi, ListSearchLookUpCreateRenameAndMove) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    server.write_file("docs/a.txt", "alpha");
    server.write_file("docs/b.txt", "beta");
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%03d.txt", i);
        server.write_file(name, "x");
    }
    // Far more batches than the connection's buffers hold: a client that
    // leaves after the first finds the sender still waiting to send.
    for (int i = 0; i < 5000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "big/file-with-a-longer-name-%05d.txt", i);
        server.write_file(name, "");
    }
    server.write_file("move/src/r.txt", "source");
    server.write_file("move/src/s.txt", "second");
    server.write_file("move/dst/r.txt", "old");
    server.write_file("keep/src/k.txt", "keep source");
    server.write_file("keep/dst/k.txt", "keep old");

    RunningService service("file-browse");
    const fs::path local_root = service.home().parent_path() / "file-browse-local";
    fs::remove_all(local_root);
    fs::create_directories(local_root);
    cloudapi::testing::write_file(local_root / "disk.txt", "on disk");
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("file_browse_calls", {{"SHARE", server.share().string()},
                                                          {"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
    // The stream the script left after its first batch stopped its sender.
    EXPECT_TRUE(service.run()->wait_for_output("get_sub_files stream send error:SendError { .. }"))
        << service.run()->output();
    fs::remove_all(local_root);
}

}  // namespace
