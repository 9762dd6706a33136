// The saved sign-in "tavrinconf.json": its exact form, its restore at
// start-up, plain passwords sealed on the way, damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypt/password_cipher.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/account_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::decrypt_device_login_response;
using cloudapi::accounts::decrypt_saved_password;
using cloudapi::accounts::encrypt_with_settings_key;
using cloudapi::accounts::parse_device_login_response;
using cloudapi::accounts::parse_login_info;
using cloudapi::accounts::restore_saved_sign_in;
using cloudapi::accounts::save_config_file;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

using testing::AccountTest;
using testing::read_file;
using testing::run;
using testing::write_file;

using SavedSignIn = AccountTest;

// Compares the whole file as one string, so an added key, other spacing or a final newline would
// fail. The expected password is sealed again here rather than copied, which works only while
// encrypt_with_settings_key gives the same text for the same key and password.
TEST_F(SavedSignIn, TheFileHoldsTheNameAndTheSealedPasswordOnly) {
    sign_in_locally();
    ASSERT_TRUE(run(save_config_file(*client)));
    const std::string text = read_file(client->config_file_path());
    auto sealed = encrypt_with_settings_key(*client, "pässwörd");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(text, "{\n  \"username\": \"ann\",\n  \"password_encrypted\": \"" + *sealed + "\"\n}");
    // The struct keyword is needed because the type shares its name with the function called on
    // the next line.
    struct stat info {};
    ASSERT_EQ(::stat(client->config_file_path().c_str(), &info), 0);
    // The mask drops the file-type bits and leaves the permissions: 0600 lets only the owner read
    // and write.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // With both values gone the name is reported first. Once the name is set, the same call
    // reports the password.
    client->clear_login_state();
    EXPECT_EQ(run(save_config_file(*client)).error(),
              CoreError(ErrorKind::PermissionDenied, "save config file username is none"));
    client->set_account_user_name("ann");
    EXPECT_EQ(run(save_config_file(*client)).error(),
              CoreError(ErrorKind::PermissionDenied, "save config file password is none"));
}

TEST_F(SavedSignIn, RestoresWhatTheClientWrote) {
    sign_in_locally();
    ASSERT_TRUE(run(save_config_file(*client)));
    const std::string before = read_file(client->config_file_path());
    // The second client shares nothing with the first in memory. It gets the same directory and
    // settings, so the file and its key are all that carry the sign-in across.
    QuilmarClient next(service.settings(dir));
    ASSERT_TRUE(run(restore_saved_sign_in(next)));
    EXPECT_EQ(next.get_account_user_name(), "ann");
    EXPECT_EQ(next.get_account_password(), "pässwörd");
    // Restoring from an already sealed password must leave the file byte for byte as it was.
    EXPECT_EQ(read_file(client->config_file_path()), before);
}

TEST_F(SavedSignIn, TheSettingsKeyIsASettingAndOtherKeysCannotOpenTheFile) {
    sign_in_locally();
    ASSERT_TRUE(run(save_config_file(*client)));
    auto settings = service.settings(dir);
    settings.settings_key = "another key";
    QuilmarClient other(settings);
    EXPECT_EQ(run(restore_saved_sign_in(other)).error(),
              CoreError(ErrorKind::InvalidData, "password not found"));
    // The name is stored unsealed, so it is restored even though the password cannot be opened. A
    // caller that gets this error is left with a client that has a name and no password.
    EXPECT_EQ(other.get_account_user_name(), "ann");
    EXPECT_FALSE(other.get_account_password());
}

TEST_F(SavedSignIn, APlainPasswordIsTakenAndSealed) {
    struct Case {
        std::string text;
    };
    // The plain password wins in each case: with no sealed one and an unknown key beside it, with
    // a sealed one that cannot be opened, and with a sealed one that is null.
    const std::vector<Case> cases = {
        {R"({"username": "ann", "password": "pässwörd", "server": "x"})"},
        {R"({"username": "ann", "password": "pässwörd", "password_encrypted": "broken=="})"},
        {R"({"username": "ann", "password": "pässwörd", "password_encrypted": null})"},
    };
    for (const auto& c : cases) {
        write_file(client->config_file_path(), c.text);
        // Drops what the previous case restored, so the password checked below can only come from
        // this file.
        client->clear_login_state();
        ASSERT_TRUE(run(restore_saved_sign_in(*client))) << c.text;
        EXPECT_EQ(client->get_account_password(), "pässwörd");
        auto rewritten = parse_login_info(read_file(client->config_file_path()));
        ASSERT_TRUE(rewritten);
        EXPECT_FALSE(rewritten->password);
        // The closing quote belongs to the search text; without it the key password_encrypted
        // would match too.
        EXPECT_EQ(read_file(client->config_file_path()).find("\"password\""), std::string::npos);
        EXPECT_EQ(decrypt_saved_password(*client, rewritten->password_encrypted.value_or("")), "pässwörd");
    }
}

TEST_F(SavedSignIn, MissingOrDamagedFilesStoreNothing) {
    // No file has been written yet, so the read itself fails, and that is reported as Io rather
    // than as bad JSON.
    EXPECT_EQ(run(restore_saved_sign_in(*client)).error().kind(), ErrorKind::Io);
    // In order: no text, a value that is not an object, a missing name, a name of the wrong type,
    // a repeated key, and text after the object.
    const std::vector<std::string> damaged = {
        "", "[]", R"({"password": "x"})", R"({"username": 5})",
        R"({"username": "a", "username": "b", "password": "x"})", R"({"username": "a"} trailing)"};
    for (const auto& text : damaged) {
        write_file(client->config_file_path(), text);
        // The error carries the file's full text, so each case expects its own input back.
        EXPECT_EQ(run(restore_saved_sign_in(*client)).error(), CoreError(ErrorKind::InvalidJsonString, text));
        EXPECT_FALSE(client->get_account_user_name()) << text;
    }
    // This file is well formed and a null password counts as absent, so the error differs from the
    // damaged cases and the name is kept.
    write_file(client->config_file_path(), R"({"username": "ann", "password": null})");
    EXPECT_EQ(run(restore_saved_sign_in(*client)).error(), CoreError(ErrorKind::InvalidData, "password not found"));
    EXPECT_EQ(client->get_account_user_name(), "ann");
}

// Opening a reply takes two steps in a fixed order: the API key opens the name, and that name is
// then the key for the password.
TEST_F(SavedSignIn, DeviceAccountRepliesOpenWithTheApiKeyThenTheUserName) {
    auto name = password_encrypt_base64(text_bytes("device-user"), client->api_key(), kAccountSalt);
    auto password = password_encrypt_base64(text_bytes("device-pass"), "device-user", kAccountSalt);
    ASSERT_TRUE(name && password);
    auto reply = parse_device_login_response(
        R"({"username_encrypted": ")" + *name + R"(", "password_encrypted": ")" + *password + R"("})");
    ASSERT_TRUE(reply);
    auto credentials = decrypt_device_login_response(*client, *reply);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->username, "device-user");
    EXPECT_EQ(credentials->password, "device-pass");

    auto other = password_encrypt_base64(text_bytes("device-pass"), "someone-else", kAccountSalt);
    auto mismatched = decrypt_device_login_response(*client, {*name, *other});
    // A password sealed under another name may fail to open or may open to different bytes. Both
    // outcomes pass; only the real password would not.
    EXPECT_TRUE(!mismatched || mismatched->password != "device-pass");
}

}  // namespace
}  // namespace cloudapi
