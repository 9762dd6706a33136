// Accounts of the storages this build does not serve, through the real
// executable signed in to the fake account service: their sign-in methods
// refuse without touching the registry files, and a password change seals
// their saved records again and sends the shared ones to the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/cloud_api_records.hpp"
#include "crypt/password_cipher.hpp"
#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_account_service.hpp"
#include "support/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::accounts::CloudAPIConfig;
using cloudapi::testing::FakeAccountService;
using cloudapi::testing::FakeRequest;
using cloudapi::testing::FakeResponse;
using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

// Seals sample sign-in records with the user's password, stores them as a shared and a local list
// in the service's home, and then starts the service. One script run tries the sign-ins, after
// which both files must be byte for byte the same. A second run changes the password, after which
// each record must open with the new password to the same text as before. The shared list on disk
// must also equal the one that the fake account service received.
CloudAPIConfig record(const std::string& dir, const std::string& kind, std::string_view login,
                      const std::string& password, bool shared) {
    CloudAPIConfig config;
    config.dir_name = dir;
    config.login_info.name = kind;
    config.login_info.username = dir.substr(1);
    config.login_info.login_info_string =
        *cloudapi::crypt::password_encrypt_base64(cloudapi::crypt::text_bytes(login), password, cloudapi::crypt::kAccountSalt);
    config.sync_to_cloud = shared;
    return config;
}

std::string plain(const CloudAPIConfig& config, const std::string& password) {
    auto opened =
        cloudapi::crypt::password_decrypt_base64(config.login_info.login_info_string, password, cloudapi::crypt::kAccountSalt);
    // A record that can't be opened yields this marker instead of ending the test, so the
    // comparison that fails prints it next to the expected text.
    return opened ? std::string(opened->begin(), opened->end()) : std::string("<does not open>");
}

TEST(UnsupportedStorages, SignInsRefuseAndAPasswordChangeKeepsTheRecords) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeAccountService accounts;
    accounts.add_user("ann", "ann-password");
    std::mutex mutex;
    std::optional<std::string> new_data;
    // Keeps the form field of the password request for the checks at the end. If no such request
    // arrives, new_data stays empty and the ASSERT_TRUE on it fails.
    accounts.server().on("PATCH", "/api/user/password", [&](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        new_data = request.form_value("new_data");
        return FakeResponse::json(200, nlohmann::json::object());
    });

    RunningService service("unsupported-storages");
    const auto settings = accounts.settings(service.home());
    // Both variables are set before start(), since a process receives its environment when it is
    // launched.
    ScopedEnv url("QUILMAR_URL", settings.base_url);
    ScopedEnv key("QUILMAR_API_KEY", settings.api_key);
    // The password here must match both the one given to add_user and the one that seals the
    // records below.
    write_file(service.home() / "tavrinconf.json", R"({"username": "ann", "password": "ann-password"})");
    write_file(service.home() / "systemsettings.json", R"({"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2, "sync_with_cloud": true})");
    const std::vector<CloudAPIConfig> shared{
        record("/baidu", "百度网盘", std::string("\x93\xa1r\xa1" "a\x05", 7), "ann-password", true),
        record("/drive", "GoogleDrive", std::string("\x93\xa1r\xc0\xc0", 5), "ann-password", true),
        record("/broken", "OneDrive", "\x05", "ann-password", true),
    };
    const std::vector<CloudAPIConfig> local{
        record("/xunlei", "迅雷云盘", std::string("\x92\xa1r\x05", 4), "ann-password", false),
    };
    write_file(service.home() / "cloudapidata.json", *cloudapi::accounts::write_cloud_api_config_json_pretty(shared));
    write_file(service.home() / "cloudapidata_local.json", *cloudapi::accounts::write_cloud_api_config_json_pretty(local));

    service.start();
    // The baseline is read after start(), so a rewrite during startup would not be blamed on the
    // sign-ins. The parsed comparisons below still tie that baseline to the records written above.
    const std::string shared_before = read_file(service.home() / "cloudapidata.json");
    const std::string local_before = read_file(service.home() / "cloudapidata_local.json");
    const auto sign_ins = service.python("unsupported_storages", {{"PHASE", "sign-ins"}});
    EXPECT_EQ(sign_ins.exit_code, 0) << sign_ins.output << service.run()->output();
    EXPECT_EQ(read_file(service.home() / "cloudapidata.json"), shared_before);
    EXPECT_EQ(read_file(service.home() / "cloudapidata_local.json"), local_before);
    EXPECT_EQ(cloudapi::accounts::parse_cloudapi_data(shared_before), shared);
    EXPECT_EQ(cloudapi::accounts::parse_cloudapi_data(local_before), local);

    const auto changed = service.python("unsupported_storages", {{"PHASE", "password"}});
    EXPECT_EQ(changed.exit_code, 0) << changed.output << service.run()->output();
    // The files are read only after the process has ended, so no later write of its own can change
    // them.
    EXPECT_EQ(service.stop(), 0);

    auto shared_after = cloudapi::accounts::parse_cloudapi_data(read_file(service.home() / "cloudapidata.json"));
    auto local_after = cloudapi::accounts::parse_cloudapi_data(read_file(service.home() / "cloudapidata_local.json"));
    ASSERT_TRUE(shared_after);
    ASSERT_TRUE(local_after);
    // The sizes are asserted because the loop indexes both lists with one counter and front()
    // needs an element.
    ASSERT_EQ(shared_after->size(), shared.size());
    ASSERT_EQ(local_after->size(), local.size());
    for (std::size_t i = 0; i < shared.size(); ++i) {
        // Sealed text differs between passwords, so the opened text is compared. Records are
        // paired by position: entry 0, "/baidu", opened with "new-password" must equal the
        // original entry 0 opened with "ann-password", so the order must be kept too.
        EXPECT_EQ(plain((*shared_after)[i], "new-password"), plain(shared[i], "ann-password")) << shared[i].dir_name;
    }
    EXPECT_EQ(plain(local_after->front(), "new-password"), plain(local.front(), "ann-password"));

    std::lock_guard lock(mutex);
    ASSERT_TRUE(new_data);
    const auto uploaded = cloudapi::accounts::parse_cloudapi_data(*new_data);
    ASSERT_TRUE(uploaded) << *new_data;
    // Compares whole records, sealed text included, so the upload must match what was stored on
    // disk. Had the local "/xunlei" record been sent as well, there would be four entries against
    // three and this would fail.
    EXPECT_EQ(*uploaded, *shared_after);
}

}  // namespace
