// Signing out of the account and restarting the real executable, with and
// without an account service: without one nothing else keeps the accounts,
// so every one of them stays; with one the accounts kept on this machine
// come back and the deleted file properties stay deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_account_service.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::FakeAccountService;
using cloudapi::testing::WebDavTestServer;

// Signs out of the real executable, stops it, starts it again on the same data folder and lets one
// Python script check both stages, told apart by PHASE. The bool parameter chooses between the
// fake account service and none, and the environment, the script's SERVICE value and the service's
// name follow it. The environment variables are set before the first start and live until the test
// ends, so both runs see the same ones.
class SignOutAccounts : public ::testing::TestWithParam<bool> {};

TEST_P(SignOutAccounts, TheAccountsThatMustStaySurviveARestart) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    const bool with_service = GetParam();
    // Held by pointer because the server is built inside the try block but used until the end; a
    // constructor that throws leads to a skip, not a failure.
    std::unique_ptr<WebDavTestServer> dav;
    try {
        dav = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Rclone);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no rclone WebDAV server: " << error.what();
    }
    RunningService service(with_service ? "sign-out-service" : "sign-out-alone");
    // A sibling of the data folder: for a data folder named x it is x-local.
    const fs::path local_root =
        service.home().parent_path() / (service.home().filename().string() + "-local");
    fs::remove_all(local_root);
    fs::create_directories(local_root / "music");
    fs::create_directories(local_root / "films");
    ScopedEnv root_env("LOCAL_ROOT_PATH", local_root.string());

    FakeAccountService accounts;
    // Optional because the values depend on the mode while the variables must outlast the if
    // block: a ScopedEnv local to it would end before the service starts.
    std::optional<ScopedEnv> url_env;
    std::optional<ScopedEnv> key_env;
    if (with_service) {
        accounts.add_user("ann", "ann-password");
        const auto settings = accounts.settings(service.home());
        url_env.emplace("QUILMAR_URL", settings.base_url);
        key_env.emplace("QUILMAR_API_KEY", settings.api_key);
        cloudapi::testing::write_file(service.home() / "tavrinconf.json",
                                      R"({"username": "ann", "password": "ann-password"})");
    } else {
        url_env.emplace("QUILMAR_URL", "");
    }
    std::map<std::string, std::string> env = {{"SERVICE", with_service ? "fake" : "none"},
                                              {"LOCAL_ROOT", local_root.string()},
                                              {"DAV_URL", dav->url()},
                                              {"DAV_USER", dav->user()},
                                              {"DAV_PASSWORD", dav->password()}};

    service.start();
    env["PHASE"] = "signout";
    const auto signed_out = service.python("sign_out_accounts", env);
    EXPECT_EQ(signed_out.exit_code, 0) << signed_out.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);

    // The test changes nothing on disk between the stop and this start, so the second phase sees
    // what the first one left.
    service.start();
    env["PHASE"] = "restarted";
    const auto restarted = service.python("sign_out_accounts", env);
    EXPECT_EQ(restarted.exit_code, 0) << restarted.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    fs::remove_all(local_root);
}

INSTANTIATE_TEST_SUITE_P(ServiceModes, SignOutAccounts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithAccountService" : "WithoutAccountService";
                         });

}  // namespace
