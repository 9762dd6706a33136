// The account-management methods that succeed, over the API of the real
// executable against the fake account service: the request each sent (its
// method, path, form with the upper-case MD5 of passwords, bearer token)
// and what each left behind locally.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_account_service.hpp"

namespace api_test {
namespace {

using cloudapi::testing::FakeAccountService;
using cloudapi::testing::FakeRequest;

std::string upper_md5(const std::string& password) {
    return cloudapi::crypt::md5_hex(cloudapi::crypt::text_bytes(password), true);
}

TEST(AccountManagement, SuccessfulCallsSendTheirRequestsAndLeaveTheirLocalState) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeAccountService accounts;
    accounts.add_user("ann", "ann-password");
    accounts.add_reset_code("r3set");
    RunningService service("account-management");
    const auto settings = accounts.settings(service.home());
    ScopedEnv url("QUILMAR_URL", settings.base_url);
    ScopedEnv key("QUILMAR_API_KEY", settings.api_key);
    service.start();
    const auto run = service.python("account_management");
    ASSERT_EQ(run.exit_code, 0) << run.output << service.run()->output();

    auto& server = accounts.server();
    const auto only = [&](const char* method, const char* path) {
        const auto sent = server.requests(method, path);
        EXPECT_EQ(sent.size(), 1u) << method << " " << path;
        return sent.empty() ? FakeRequest{} : sent.front();
    };
    const auto bearer = [](const FakeRequest& request) {
        return request.header("Authorization").value_or("").starts_with("Bearer token-");
    };

    const auto registered = only("POST", "/api/account");
    const std::string digest = upper_md5("pässword");
    EXPECT_EQ(registered.form_value("userName"), "newbie@example.org");
    EXPECT_EQ(registered.form_value("email"), "newbie@example.org");
    EXPECT_EQ(registered.form_value("password"), digest);
    EXPECT_EQ(registered.form_value("confirmPassword"), digest);
    EXPECT_EQ(registered.form_value("description"), "");
    EXPECT_FALSE(registered.header("Authorization"));

    // The address is one path segment: everything but unreserved
    // characters goes percent-encoded.
    EXPECT_FALSE(only("GET", "/api/user/send_reset_account_email/ann%40example.org").header("Authorization"));
    EXPECT_TRUE(bearer(only("GET", "/api/user/send_activate_email")));
    const auto confirm = only("GET", "/api/user/confirm_email/c0de");
    EXPECT_TRUE(bearer(confirm));

    const auto changed = only("POST", "/api/user/change_user_name_and_email");
    EXPECT_TRUE(bearer(changed));
    EXPECT_EQ(changed.form(), (cloudapi::testing::FakeFields{{"email", "ann@new.example.org"}}));

    const auto reset = only("POST", "/api/reset_account");
    EXPECT_FALSE(reset.header("Authorization"));
    EXPECT_EQ(reset.form_value("reset_code"), "r3set");
    EXPECT_EQ(reset.form_value("new_password"), upper_md5("fresh"));

    // The confirmation refreshed the account status after it was sent, and
    // the e-mail change and the reset each signed out.
    const auto all = server.requests();
    std::size_t confirm_at = all.size();
    bool status_after_confirm = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == "/api/user/confirm_email/c0de") confirm_at = i;
        if (i > confirm_at && all[i].path == "/api/account_status") status_after_confirm = true;
    }
    EXPECT_TRUE(status_after_confirm);
    EXPECT_EQ(server.requests("GET", "/api/user/logout").size(), 2u);
}

}  // namespace
}  // namespace api_test
