// The account-service client against a fake service: the password grant,
// token renewal, account status, user record, sign-out, the fallback switch
// and an unconfigured service.
#include <gtest/gtest.h>

#include "accounts/account_status.hpp"
#include "accounts/device_account.hpp"
#include "crypt/password_cipher.hpp"
#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/account_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi {

using cloudapi::accounts::HeartbeatTarget;
using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::build_quilmar_url;
using cloudapi::accounts::fetch_device_account;
using cloudapi::accounts::get_access_token;
using cloudapi::accounts::get_account_status;
using cloudapi::accounts::get_user_info;
using cloudapi::accounts::login_with_password;
using cloudapi::accounts::logout_from_account_service;
using cloudapi::accounts::parse_user_info;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::md5_hex;
using cloudapi::crypt::password_decrypt_base64;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::filetime_now;
using cloudapi::kit::kFileTimeTicksPerSecond;

namespace {

using testing::AccountTest;
using testing::FakeResponse;
using testing::logged_text;
using testing::run;

using ServiceClient = AccountTest;

TEST_F(ServiceClient, PasswordGrantSendsTheDigestAndKeepsTheToken) {
    sign_in_locally();
    // Taken before the request so that, with the second reading below, it brackets the expiry: the
    // grant's 3600 seconds are counted from some moment between the two.
    const FileTime before = filetime_now();
    ASSERT_TRUE(run(login_with_password(*client)));
    const auto grants = service.server().requests("POST", "/OAuth/token");
    // Stops the test here if the count is wrong, because grants[0] is read next.
    ASSERT_EQ(grants.size(), 1u);
    const auto form = grants[0].form();
    // The fields are checked by position, so their order in the form matters as well as their
    // number.
    ASSERT_EQ(form.size(), 7u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "password"}));
    EXPECT_EQ(form[1].second, "ann");
    // Upper-case MD5 of the UTF-8 bytes of "pässwörd".
    EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"password", md5_hex(text_bytes("pässwörd"), true)}));
    EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"device_os_type", "Windows"}));
    EXPECT_EQ(form[6], (std::pair<std::string, std::string>{"version", "0.8.19"}));
    EXPECT_EQ(grants[0].header("x-apikey"), testing::FakeAccountService::kApiKey);
    EXPECT_EQ(client->get_stored_access_token(), "token-1");
    const FileTime expiry = client->get_token_expiry();
    EXPECT_GE(expiry, before + 3600 * kFileTimeTicksPerSecond);
    EXPECT_LE(expiry, filetime_now() + 3600 * kFileTimeTicksPerSecond);
    // The saved sign-in follows a successful sign-in.
    EXPECT_TRUE(std::filesystem::exists(client->config_file_path()));
    const std::string logs = logged_text();
    // Neither the password digest nor the token may reach the log. The digest is searched for in
    // the exact form in which it was sent.
    EXPECT_EQ(logs.find(form[2].second), std::string::npos);
    EXPECT_EQ(logs.find("token-1"), std::string::npos);
}

TEST_F(ServiceClient, TokensAreReusedUntilTenSecondsBeforeTheirExpiry) {
    // A missing name and a missing password give the same error, and both are found before
    // anything is sent.
    EXPECT_EQ(run(get_access_token(*client)).error(), CoreError(ErrorKind::PermissionDenied, "not logged in"));
    client->set_account_user_name("ann");
    EXPECT_EQ(run(get_access_token(*client)).error(), CoreError(ErrorKind::PermissionDenied, "not logged in"));
    EXPECT_TRUE(service.server().requests().empty());

    client->set_account_password("pässwörd");
    // The expiry starts at construction: the first token signs in.
    EXPECT_EQ(run(get_access_token(*client)), "token-1");
    EXPECT_EQ(run(get_access_token(*client)), "token-1");
    // Two calls but one token: the second call was answered from the stored one.
    EXPECT_EQ(service.tokens_issued(), 1);

    // Fifteen seconds ahead is outside the ten-second margin, so token-1 is kept. The extra five
    // seconds leave room for a slow test run.
    client->set_token_expiry(filetime_now() + 10 * kFileTimeTicksPerSecond + 5 * kFileTimeTicksPerSecond);
    EXPECT_EQ(run(get_access_token(*client)), "token-1");
    // Nine seconds ahead is still unexpired but inside the margin, so a new token is fetched. An
    // expiry already past, as in the next step, does the same.
    client->set_token_expiry(filetime_now() + 9 * kFileTimeTicksPerSecond);
    EXPECT_EQ(run(get_access_token(*client)), "token-2");
    client->set_token_expiry(filetime_now() - kFileTimeTicksPerSecond);
    EXPECT_EQ(run(get_access_token(*client)), "token-3");

    // A token cleared while its expiry lies ahead is no token.
    client->clear_login_state();
    sign_in_locally();
    // The expiry decides whether to sign in, not the presence of a token. With it an hour ahead no
    // renewal starts, and the missing token comes back as an error.
    client->set_token_expiry(filetime_now() + 3600 * kFileTimeTicksPerSecond);
    EXPECT_EQ(run(get_access_token(*client)).error(),
              CoreError(ErrorKind::PermissionDenied, "invalid access token"));
}

TEST_F(ServiceClient, RefusedAndUnreadableGrantsFailWithoutStoringAnything) {
    sign_in_locally("ann", "wrong");
    auto refused = run(login_with_password(*client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(refused.error().http_status(), 400);
    EXPECT_FALSE(client->get_stored_access_token());
    // The sign-in is written to disk only after a grant succeeds, so a refused password never
    // reaches the file.
    EXPECT_FALSE(std::filesystem::exists(client->config_file_path()));

    struct Case {
        nlohmann::json reply;
        CoreError error;
    };
    // An unreadable grant is quoted with its token masked.
    const std::vector<Case> cases = {
        {{{"error", "invalid_grant"}, {"error_description", "locked"}}, CoreError(ErrorKind::InvalidLogin, "locked")},
        {{{"access_token", "t"}, {"token_type", "bearer"}, {"expires_in", -5}},
         CoreError(ErrorKind::InvalidJsonString,
                   R"({"access_token":"<redacted>","expires_in":-5,"token_type":"bearer"})")},
        {{{"access_token", "t"}, {"token_type", "bearer"}, {"expires_in", 1.5}},
         CoreError(ErrorKind::InvalidJsonString,
                   R"({"access_token":"<redacted>","expires_in":1.5,"token_type":"bearer"})")},
        {{{"access_token", "t"}, {"token_type", "bearer"}, {"expires_in", 18446744073709551615ULL}},
         CoreError(ErrorKind::InvalidJsonString,
                   R"({"access_token":"<redacted>","expires_in":18446744073709551615,"token_type":"bearer"})")},
    };
    sign_in_locally();
    for (const auto& c : cases) {
        // Replaces the reply for this path. The status is 200, so each failure must come from
        // reading the body.
        service.server().on("POST", "/OAuth/token", FakeResponse::json(200, c.reply));
        EXPECT_EQ(run(login_with_password(*client)).error(), c.error) << c.reply.dump();
        EXPECT_FALSE(client->get_stored_access_token());
    }
}

TEST_F(ServiceClient, AccountStatusFeedsTheHeartbeatTarget) {
    sign_in_locally();
    // One target serves the calls below and keeps its values between them, so later checks depend
    // on what earlier calls stored.
    HeartbeatTarget target;
    auto status = run(get_account_status(*client, target));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->username, "ann");
    EXPECT_TRUE(status->email_confirmed);
    EXPECT_EQ(target.server(), "127.0.0.1:9");
    EXPECT_EQ(target.interval(), 30u);
    EXPECT_EQ(client->get_cached_account_status(), *status);

    // Without an interval the target stays as it is, whatever the server says.
    service.set_heartbeat("10.0.0.1:9", std::nullopt);
    // The call succeeds although the target ignores the server address it was offered.
    ASSERT_TRUE(run(get_account_status(*client, target)));
    EXPECT_EQ(target.server(), "127.0.0.1:9");

    // An interval without a server: sign in again and ask once more, then give up.
    service.set_heartbeat(std::nullopt, 60);
    // Counted beforehand so that the check below measures this one call, which uses up two new
    // tokens before it fails.
    const int tokens = service.tokens_issued();
    EXPECT_EQ(run(get_account_status(*client, target)).error(),
              CoreError(ErrorKind::GeneralFailure, "get_account_status failed"));
    EXPECT_EQ(service.tokens_issued(), tokens + 2);
    // The interval is taken over even though the call as a whole fails.
    EXPECT_EQ(target.interval(), 60u);

    client->clear_login_state();
    EXPECT_EQ(run(get_account_status(*client, target)).error(), CoreError(ErrorKind::AddrNotAvailable, "not login"));
    service.server().on("GET", "/api/account_status", FakeResponse::json(200, {{"username", "ann"}}));
    sign_in_locally();
    // Zero lies in the past, so the client signs in for a fresh token. With an expiry still ahead
    // and no token stored, the call would stop at the token and never read the reply set above.
    client->set_token_expiry(0);
    // A status reply holding only the name is refused, and its text is quoted in the error.
    EXPECT_EQ(run(get_account_status(*client, target)).error(),
              CoreError(ErrorKind::InvalidJsonString, R"({"username":"ann"})"));
}

TEST_F(ServiceClient, UserRecordPathEncodesTheNameAndCarriesTheUploadedList) {
    // The space must become %20 and the slash %2F. A bare slash would split the name into two path
    // segments.
    service.add_user("a b/c", "pw");
    sign_in_locally("a b/c", "pw");
    service.set_data("a b/c", "[]");
    auto reply = run(get_user_info(*client));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(service.server().requests("GET", "/api/user/a%20b%2Fc").size(), 1u);
    // get_user_info returns the reply as text, and parse_user_info is a separate step the caller
    // takes. A record without its Data field is refused, as the last check shows.
    auto info = parse_user_info(*reply);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->UserName, "a b/c");
    EXPECT_EQ(info->Data, "[]");
    EXPECT_FALSE(parse_user_info(R"({"UserName": "x"})"));

    client->clear_login_state();
    EXPECT_EQ(run(get_user_info(*client)).error(),
              CoreError(ErrorKind::PermissionDenied, "username and password are required"));
}

TEST_F(ServiceClient, SignOutTellsTheServiceOnlyWhenSignedIn) {
    run(logout_from_account_service(*client));
    EXPECT_TRUE(service.server().requests().empty());
    sign_in_locally();
    run(logout_from_account_service(*client));
    EXPECT_EQ(service.server().requests("GET", "/api/user/logout").size(), 1u);
    // Signing out at the service leaves the local name and password in place. Dropping them takes
    // clear_login_state.
    EXPECT_TRUE(client->is_logged_in());
}

TEST_F(ServiceClient, TheFirstFailureSwitchesForGoodToThePinnedAddress) {
    // The service's host name does not resolve; the pinned address reaches it.
    auto settings = service.settings(dir);
    // The .invalid ending is reserved and never resolves, so the first attempt must fail. The port
    // is the fake server's own, since the fallback address supplies only the host.
    settings.base_url = "http://quilmar.invalid:" + std::to_string(service.server().port());
    settings.fallback_address = "127.0.0.1";
    QuilmarClient pinned(settings);
    pinned.set_account_user_name("ann");
    pinned.set_account_password("pässwörd");
    ASSERT_TRUE(run(login_with_password(pinned)));
    EXPECT_TRUE(pinned.is_client_fallbacked());
    // The sign-in succeeds within the one call: the failed attempt never reached the service, and
    // the repeat got the only token.
    EXPECT_EQ(service.tokens_issued(), 1);
    EXPECT_NE(logged_text().find("client fallbacked"), std::string::npos);

    // Later failures are returned as they are, without another attempt.
    service.server().on("GET", "/api/account_status", FakeResponse::json(400, {{"error", "bad"}}));
    HeartbeatTarget target;
    EXPECT_EQ(run(get_account_status(pinned, target)).error().http_status(), 400);
    // One request shows there was no repeat: the switch was already made during the sign-in above.
    EXPECT_EQ(service.server().requests("GET", "/api/account_status").size(), 1u);
}

// An HTTP error status counts as a first failure just as an unreachable host does. Both attempts
// land on the same fake server here, so the refused grant is seen twice and the caller gets the
// second 400.
TEST_F(ServiceClient, AnErrorReplyAsTheFirstFailureIsSentOnceMore) {
    auto settings = service.settings(dir);
    settings.fallback_address = "127.0.0.1";
    QuilmarClient pinned(settings);
    pinned.set_account_user_name("ann");
    pinned.set_account_password("wrong");
    EXPECT_EQ(run(login_with_password(pinned)).error().http_status(), 400);
    EXPECT_EQ(service.server().requests("POST", "/OAuth/token").size(), 2u);
    EXPECT_TRUE(pinned.is_client_fallbacked());
}

TEST_F(ServiceClient, WithoutAServiceEveryRequestFailsAtOnce) {
    auto settings = service.settings(dir);
    // An empty base address marks the service as not configured. The call fails before sending,
    // and this failure does not trigger the switch to the fallback address.
    settings.base_url.clear();
    QuilmarClient offline(settings);
    offline.set_account_user_name("ann");
    offline.set_account_password("pässwörd");
    EXPECT_EQ(run(login_with_password(offline)).error(),
              CoreError(ErrorKind::GeneralFailure, "account service is not configured"));
    EXPECT_FALSE(offline.is_client_fallbacked());
    EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(ServiceClient, ADeviceAccountIsFetchedByTheSealedHardwareIdAndSignedIn) {
    // Each identifier is required, and a missing one is named in the error before any request is
    // made.
    EXPECT_EQ(run(fetch_device_account(*client, std::nullopt, "hw-1")).error(),
              CoreError(ErrorKind::InvalidData, "no manufacturer id"));
    EXPECT_EQ(run(fetch_device_account(*client, "maker", std::nullopt)).error(),
              CoreError(ErrorKind::InvalidData, "no machine id"));
    EXPECT_TRUE(service.server().requests().empty());

    const std::string key = client->api_key();
    // The handler holds its own copy of the key, because it runs later, when the request arrives.
    service.server().on("POST", "/api/device/get_account", [key](const testing::FakeRequest& request) {
        const auto hardware = password_decrypt_base64(request.form_value("device_id_encrypted").value_or(""), key,
                                                      kAccountSalt);
        // The failed decryption is tested first, since the bytes can be read only when there is a
        // result. The hardware id must arrive sealed with the API key, while the manufacturer id
        // travels as plain text.
        if (!hardware || std::string(hardware->begin(), hardware->end()) != "hw-1" ||
            request.form_value("manufacturer_id") != "maker") {
            return FakeResponse::json(404, {{"error", "unknown device"}});
        }
        // The name is sealed with the API key and the password with the name, the order in which
        // the client opens them.
        return FakeResponse::json(
            200, {{"username_encrypted", *password_encrypt_base64(text_bytes("ann"), key, kAccountSalt)},
                  {"password_encrypted", *password_encrypt_base64(text_bytes("pässwörd"), "ann", kAccountSalt)}});
    });
    ASSERT_TRUE(run(fetch_device_account(*client, "maker", "hw-1")));
    EXPECT_EQ(client->get_account_user_name(), "ann");
    EXPECT_EQ(client->get_account_password(), "pässwörd");
    // Fetching the account also signs in with it, which is why a token has been issued and the
    // file exists without a separate login call.
    EXPECT_EQ(service.tokens_issued(), 1);
    EXPECT_TRUE(std::filesystem::exists(client->config_file_path()));

    // A device account whose password the service refuses leaves no sign-in.
    service.server().on("POST", "/api/device/get_account", [key](const testing::FakeRequest&) {
        return FakeResponse::json(
            200, {{"username_encrypted", *password_encrypt_base64(text_bytes("ann"), key, kAccountSalt)},
                  {"password_encrypted", *password_encrypt_base64(text_bytes("stale"), "ann", kAccountSalt)}});
    });
    // The 400 comes from the password grant, not from the device request, which succeeded. The
    // working sign-in from the first fetch is gone afterwards as well.
    EXPECT_EQ(run(fetch_device_account(*client, "maker", "hw-1")).error().http_status(), 400);
    EXPECT_FALSE(client->is_logged_in());
}

TEST_F(ServiceClient, UrlsJoinTheBaseAndThePathAsTheyAre) {
    auto settings = service.settings(dir);
    settings.base_url = "https://svc.example/";
    QuilmarClient slash(settings);
    // One slash is put between base and path without looking at either, so a base that ends in a
    // slash gives two. Paths are therefore passed without a leading slash.
    EXPECT_EQ(build_quilmar_url(slash, "api/account_status"), "https://svc.example//api/account_status");
    EXPECT_EQ(build_quilmar_url(*client, "OAuth/token"), service.server().url("/OAuth/token"));
}

}  // namespace
}  // namespace cloudapi
