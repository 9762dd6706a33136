// Changes of a WebDAV account's file made while its upload lands (the PUT
// body has gone, the server has not stored it yet), through the real
// executable and apache2 behind a proxy that keeps the body's last byte
// back: a delete or a rename over the file ends as the change it was, never
// with the upload's content back under the name
// (tests/api/scripts/upload_landing.py).
#include <gtest/gtest.h>

#include <string>

#include "api/api_service.hpp"
#include "support/reserved_ports.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

TEST(UploadLanding, AChangeMadeAsAnUploadLandsIsWhatTheStorageKeeps) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("upload-landing");
    const std::uint16_t proxy_port = cloudapi::testing::free_tcp_port();
    cloudapi::testing::save_webdav_account_at(service.home(),
                                              "http://127.0.0.1:" + std::to_string(proxy_port) + "/dav",
                                              server.user(), server.password());
    cloudapi::testing::write_system_settings(service.home(), R"("upload_delay_secs": 0)");
    service.start();
    const ScriptRun run = service.python("upload_landing", {{"SHARE", server.share().string()},
                                                            {"APACHE_PORT", std::to_string(server.port())},
                                                            {"PROXY_PORT", std::to_string(proxy_port)}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

}  // namespace
}  // namespace api_test
