// The account service's replies and requests that carry secrets (an
// unreadable token grant, a one-time code in a form or in the confirmation
// link's path): error texts, API statuses and log lines show none of them
// and keep the error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/account_fixture.hpp"
#include "grpc_server/error_status.hpp"
#include "storage/storage_test_support.hpp"
#include "support/planted_secrets.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarRequest;
using cloudapi::accounts::encode_path_segment;
using cloudapi::accounts::login_with_password;
using cloudapi::accounts::send_with_fallback;
using cloudapi::http_client::FormFields;
using cloudapi::http_client::HttpMethod;

namespace {

// File logging is switched on in the constructor, so a test's requests are already logged to where
// logged_text() reads them back.
class ServiceSecrets : public AccountTest {
protected:
    ServiceSecrets() { enable_file_logging(); }
};

TEST_F(ServiceSecrets, AnUnreadableGrantIsQuotedWithoutItsTokens) {
    sign_in_locally();
    // The status is 200, yet the login has to fail on this body. The body is what the error
    // quotes, so the planted tokens are in reach of each text checked below.
    service.server().on("POST", "/OAuth/token",
                        FakeResponse::json(200, {{"errorCode", "ACC-1"},
                                                 {"access_token", "PLANTED-ACCESS-TOKEN"},
                                                 {"refresh_token", "PLANTED-REFRESH-TOKEN"}}));
    auto signed_in = run(login_with_password(*client));
    ASSERT_FALSE(signed_in);
    const std::string status = grpc_server::error_to_status(signed_in.error()).message;
    // A failure is shown through three texts. Each must lose the tokens but keep "ACC-1", so
    // dropping the whole reply would fail here too.
    for (const std::string& text : {signed_in.error().display(), signed_in.error().diagnostic(), status}) {
        EXPECT_EQ(planted_secrets_in(text), std::vector<std::string>{}) << text;
        EXPECT_NE(text.find("ACC-1"), std::string::npos) << text;
    }
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

TEST_F(ServiceSecrets, OneTimeCodesStayOutOfTheRequestLines) {
    service.server().on("GET", "/api/user/confirm_email/*",
                        FakeResponse::json(404, {{"errcode", "ACC-2"}, {"message", "no such code"}}));
    service.server().on("POST", "/api/user/reset", FakeResponse::json(200, {{"ok", true}}));
    // The method stays at its default. "ACC-2" is sent by the GET reply alone, so finding it in
    // the error shows the request got there.
    QuilmarRequest confirm;
    confirm.path = "api/user/confirm_email/" + encode_path_segment("PLANTED-RESET-CODE");
    auto confirmed = run(send_with_fallback(*client, confirm));
    ASSERT_FALSE(confirmed);
    EXPECT_NE(confirmed.error().display().find("ACC-2"), std::string::npos) << confirmed.error().display();

    QuilmarRequest reset;
    reset.method = HttpMethod::Post;
    reset.path = "api/user/reset";
    reset.form = FormFields{{"email", "ann@example.com"}, {"reset_code", "PLANTED-RESET-CODE"}};
    // This request succeeds, so no error text exists and the log is the one place its form could
    // show up.
    ASSERT_TRUE(run(send_with_fallback(*client, reset)));

    // Read after both requests, so one search covers the code in the path and the code in the
    // form. An empty log would pass that search; the two checks after it prove that the failed
    // request was logged, with its code replaced by the marker.
    const std::string logged = logged_text();
    EXPECT_EQ(planted_secrets_in(logged), std::vector<std::string>{});
    EXPECT_NE(logged.find("ACC-2"), std::string::npos);
    EXPECT_NE(logged.find("confirm_email/<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace cloudapi::testing
