// Signing in to the account service over the API of the real executable,
// against the fake account service and with no service at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_account_service.hpp"

namespace {

using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::FakeAccountService;

TEST(AccountSignIn, WithoutAServiceTheUserCallsRefuse) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    ScopedEnv url("QUILMAR_URL", "");
    RunningService service("account-sign-in-alone");
    service.start();
    const auto run = service.python("account_sign_in", {{"SERVICE", "none"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
}

TEST(AccountSignIn, AgainstTheFakeService) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeAccountService accounts;
    accounts.add_user("ann", "ann-password");
    accounts.add_device("dev 1/x?y", "laptop");
    accounts.add_device("dev-2", "phone");
    RunningService service("account-sign-in-service");
    const auto settings = accounts.settings(service.home());
    ScopedEnv url("QUILMAR_URL", settings.base_url);
    ScopedEnv key("QUILMAR_API_KEY", settings.api_key);
    service.start();
    const auto run = service.python("account_sign_in", {{"SERVICE", "fake"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    // The device calls went out as the signed-in user, the kicked-out id as
    // one encoded path segment.
    const auto listed = accounts.server().requests("GET", "/api/user/get_device_list");
    ASSERT_EQ(listed.size(), 2u);
    const auto kicked = accounts.server().requests("GET", "/api/user/exit_device/dev%201%2Fx%3Fy");
    ASSERT_EQ(kicked.size(), 1u);
    for (const auto& request : {listed.front(), kicked.front()}) {
        EXPECT_TRUE(request.header("Authorization").value_or("").starts_with("Bearer token-")) << request.target;
    }
    EXPECT_EQ(service.stop(), 0);
    // The password never reaches a log line.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service.home() / "log")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("ann-password"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(service.run()->output().find("ann-password"), std::string::npos);
}

}  // namespace
