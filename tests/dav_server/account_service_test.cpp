// With an account service configured, the share asks for the signed-in
// account's user name (its part before "@", in any case) and password;
// the device token no longer opens it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "crypt/password_cipher.hpp"
#include "dav_server/dav_service.hpp"
#include "support/fake_account_service.hpp"

namespace dav_test {
namespace {

std::string basic(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Basic " + cloudapi::crypt::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

TEST(DavShareWithAccountService, SignedInAccountCredentialsOpenIt) {
    cloudapi::testing::FakeAccountService account_service;
    account_service.add_user(DavService::kSignInUser, DavService::kSignInPassword);
    DavService service("account-service");
    // The executable reads the service's address from its environment.
    ::setenv("QUILMAR_URL", account_service.server().base_url().c_str(), 1);
    ::setenv("QUILMAR_API_KEY", cloudapi::testing::FakeAccountService::kApiKey, 1);
    service.start();
    ::unsetenv("QUILMAR_URL");
    ::unsetenv("QUILMAR_API_KEY");

    const std::string password = DavService::kSignInPassword;
    struct Case {
        const char* what;
        std::string authorization;
        int status;
    };
    const Case cases[] = {
        {"the account's name", basic("ann", password), 207},
        {"upper case", basic("ANN", password), 207},
        {"another domain", basic("ann@elsewhere.example", password), 207},
        {"no credentials", "", 401},
        {"the device token", basic("ann", service.device_token()), 401},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers{{"Depth", "0"}};
        if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
        EXPECT_EQ(http_request(service.port(), "PROPFIND", "/dav/", headers).status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace dav_test
