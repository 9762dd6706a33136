// Cloud accounts added, configured and removed over the API of the real
// executable, against a real apache2 WebDAV server and local folders under
// LOCAL_ROOT_PATH, with no account service and with the fake one: the
// registry files follow every change and a restart restores what they keep.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/cloud_api_records.hpp"
#include "crypt/password_cipher.hpp"
#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "settings/install_secret.hpp"
#include "support/fake_account_service.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::FakeAccountService;
using cloudapi::testing::WebDavTestServer;

// The parameter says whether the service runs with the fake account service (true) or alone
// (false).
class CloudAccounts : public ::testing::TestWithParam<bool> {};

TEST_P(CloudAccounts, AddedConfiguredRemovedAndRestoredAfterARestart) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    const bool with_service = GetParam();
    std::unique_ptr<WebDavTestServer> dav;
    try {
        // The constructor throws where the server can't be set up, and the test is then skipped.
        // The pointer is declared outside the try block so that the server lives through both
        // runs.
        dav = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no apache2 WebDAV server: " << error.what();
    }

    RunningService service(with_service ? "cloud-accounts-service" : "cloud-accounts-alone");
    const fs::path local_root = service.home().parent_path() / (service.home().filename().string() + "-local");
    // Leftovers of an earlier run go first, because create_directory_symlink throws if the link
    // already exists. An ASSERT that fails below returns before the clean-up at the end, so
    // leftovers can happen.
    fs::remove_all(local_root);
    fs::create_directories(local_root / "music");
    fs::create_directories(local_root.string() + "-elsewhere");
    // A path that lies under the root by name but leads to a folder beside it, outside
    // LOCAL_ROOT_PATH.
    fs::create_directory_symlink(local_root.string() + "-elsewhere", local_root / "escape");
    ScopedEnv root_env("LOCAL_ROOT_PATH", local_root.string());

    FakeAccountService accounts;
    // Held as optionals because they are set inside a branch but must stay in force until the test
    // ends, through both starts of the service.
    std::optional<ScopedEnv> url_env;
    std::optional<ScopedEnv> key_env;
    if (with_service) {
        accounts.add_user("ann", "ann-password");
        const auto settings = accounts.settings(service.home());
        url_env.emplace("QUILMAR_URL", settings.base_url);
        key_env.emplace("QUILMAR_API_KEY", settings.api_key);
        // These must be the name and password of the user added to the fake above, as the service
        // signs in with them.
        cloudapi::testing::write_file(service.home() / "tavrinconf.json",
                                      R"({"username": "ann", "password": "ann-password"})");
    } else {
        url_env.emplace("QUILMAR_URL", "");
    }

    const std::map<std::string, std::string> env = {{"LOCAL_ROOT", local_root.string()},
                                                     {"DAV_URL", dav->url()},
                                                     {"DAV_USER", dav->user()},
                                                     {"DAV_PASSWORD", dav->password()}};
    service.start();
    auto env_add = env;
    env_add["PHASE"] = "add";
    const auto added = service.python("cloud_accounts", env_add);
    EXPECT_EQ(added.exit_code, 0) << added.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);

    // The second run starts on the same home folder, so what it knows of the accounts comes from
    // what the first run left behind.
    service.start();
    auto env_back = env;
    env_back["PHASE"] = "restarted";
    const auto restored = service.python("cloud_accounts", env_back);
    EXPECT_EQ(restored.exit_code, 0) << restored.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    // Without a service nobody signed in: the installation secret sealed the files.
    // Signed in, the account password seals the files; alone, nobody can
    // sign in and the installation secret seals them.
    std::string key = "ann-password";
    if (!with_service) {
        // Called after the service has stopped. The secret should already lie in the home folder,
        // so it is loaded; a newly created one wouldn't open the record below.
        auto secret = cloudapi::settings::load_or_create_install_secret(service.home());
        ASSERT_TRUE(secret);
        key = *secret;
    }
    auto records = cloudapi::accounts::parse_cloudapi_data(
        cloudapi::testing::read_file(service.home() / "cloudapidata_local.json"));
    ASSERT_TRUE(records);
    // Just one local account may be left after both phases.
    ASSERT_EQ(records->size(), 1u);
    auto login = cloudapi::crypt::password_decrypt_base64(records->front().login_info.login_info_string, key,
                                                   cloudapi::crypt::kAccountSalt);
    ASSERT_TRUE(login);
    // Finding the folder's path in the decrypted login shows that the key chosen above is the one
    // that sealed the file.
    EXPECT_NE(std::string(login->begin(), login->end()).find("/music"), std::string::npos);

    fs::remove_all(local_root);
    // The linked folder needs its own removal: remove_all deletes the symlink under the root but
    // doesn't follow it.
    fs::remove_all(local_root.string() + "-elsewhere");
}

INSTANTIATE_TEST_SUITE_P(ServiceModes, CloudAccounts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Turns the parameter into a readable test name in place of a bare
                             // number.
                             return info.param ? "WithAccountService" : "WithoutAccountService";
                         });

}  // namespace
