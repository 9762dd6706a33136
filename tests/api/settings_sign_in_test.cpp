// Saving the settings form and signing in, against no account service and
// against the fake one, through the real executable.
#include <gtest/gtest.h>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_account_service.hpp"

namespace api_test {
namespace {

using cloudapi::testing::FakeAccountService;

TEST(SettingsSignIn, TheFullFormSavesWithoutAnAccountService) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    ScopedEnv url("QUILMAR_URL", "");
    RunningService service("settings-alone");
    service.start();
    const auto run = service.python("settings_sign_in", {{"SERVICE", "none"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
}

TEST(SettingsSignIn, SignedOutTheFormSavesAndARefusedLoginKeepsTheSyncSwitch) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeAccountService accounts;
    accounts.add_user("ann", "ann-password");
    RunningService service("settings-service");
    const auto settings = accounts.settings(service.home());
    ScopedEnv url("QUILMAR_URL", settings.base_url);
    ScopedEnv key("QUILMAR_API_KEY", settings.api_key);
    service.start();
    const auto run = service.python("settings_sign_in", {{"SERVICE", "fake"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    // One grant for the sign-in, one for the new device name.
    EXPECT_EQ(accounts.tokens_issued(), 2);
}

}  // namespace
}  // namespace api_test
