// Which secret seals the registry files: the installation secret while no
// account service is configured, the account password once one is, and
// records saved before a service was configured still restoring after.
#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/account_builders.hpp"
#include "accounts/account_registration.hpp"
#include "crypt/password_cipher.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/account_fixture.hpp"
#include "storages/api123/restore.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/apilocalfile/restore.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/fs_ops.hpp"
#include "settings/install_secret.hpp"
#include "support/text_files.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::add_cloud_api;
using cloudapi::accounts::install_registry_saver;
using cloudapi::accounts::login_and_restore_cloud_apis;
using cloudapi::accounts::parse_cloudapi_data;
using cloudapi::accounts::save_cloudapi_data;
using cloudapi::accounts::set_held_back_records;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::password_decrypt_base64;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::settings::kInstallSecretFileName;
using cloudapi::settings::load_or_create_install_secret;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::provider::clear_cloud_api_registry;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::lookup_cloud_api_record;
using cloudapi::vfs::provider::save_cloudapi_data;

namespace {

using testing::AccountTest;
using testing::read_file;
using testing::run;

// Plays restarts over one data directory. A test saves an account, calls forget_accounts() to
// empty the live state, makes a new client with use_client(), signs in if the case needs it, and
// runs the restore. sealed_text() then shows which secret the saved login opens with. The
// registry, the saver and the held-back records belong to the process and not to the fixture, so
// TearDown() has to reset what a test leaves in them.
class RegistrySealing : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        storages::apilocalfile::register_local_fs_account_builder();
        storages::api123::register_cloud123_account_builder();
        // Tests start without an account service; those that need one call use_client(true), which
        // replaces this client.
        use_client(false);
    }

    void TearDown() override {
        forget_accounts();
        // Held-back records are written again by later saves, so any left here would turn up in
        // the next test's files.
        set_held_back_records({});
        AccountTest::TearDown();
    }

    // A fresh process's client, with or without the account service.
    void use_client(bool with_service) {
        auto settings = service.settings(dir);
        // An empty base URL is how the settings say that no account service is configured.
        if (!with_service) settings.base_url.clear();
        client = std::make_unique<QuilmarClient>(settings);
        // The new client replaces the former one, so the saver is installed again to save through
        // it.
        install_registry_saver(*client);
    }

    void forget_accounts() {
        for (const auto& [key, record] : cloud_api_registry().entries()) {
            // "BaseFsApi" is the storage of the root itself, not an account, and has no folder to
            // remove.
            if (key.first == "BaseFsApi") continue;
            // The removal takes the parent and the bare name, so "/docs" is passed as "/" and
            // "docs".
            run(remove_api_entry("/", std::string(VPath(record.dir_name->get()).file_name())));
        }
        // This has to come last: the folder names above are read from the registry's records.
        clear_cloud_api_registry();
    }

    // The folder's path is also the account's user name in the registry, so two different names
    // give two separate accounts.
    std::shared_ptr<storages::LocalFsAPI> local_folder(const std::string& name) {
        const auto root = dir / "folders" / name;
        std::filesystem::create_directories(root);
        return std::make_shared<storages::LocalFsAPI>(root.string());
    }

    std::vector<std::string> root_names() {
        auto children = run(get_subfiles(*get_file_system(), std::nullopt, "/", true, false, false));
        EXPECT_TRUE(children);
        std::vector<std::string> names;
        if (children) {
            for (const auto& child : *children) names.push_back(child->get_name());
        }
        // Sorted so that the checks don't depend on the order of the listing.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Gives the sealed login of the only record in the local file. With no record it fails the
    // test and returns an empty text, so front() is never called on an empty list.
    std::string sealed_text() {
        auto records = parse_cloudapi_data(read_file(client->cloudapidata_local_path()));
        EXPECT_TRUE(records);
        EXPECT_EQ(records ? records->size() : 0u, 1u);
        return records && !records->empty() ? records->front().login_info.login_info_string : "";
    }
};

TEST_F(RegistrySealing, WithoutAServiceTheInstallationSecretSealsAndRestores) {
    const auto docs = local_folder("docs");
    // The last argument asks for a save at once, which writes the file the rest of the test reads.
    ASSERT_TRUE(run(add_cloud_api(docs, "/docs", true)));

    // The save has already made the secret, so this must load that same one; a newly made secret
    // would not open the record.
    const auto secret = load_or_create_install_secret(dir);
    ASSERT_TRUE(secret);
    EXPECT_EQ(password_decrypt_base64(sealed_text(), *secret, kAccountSalt),
              *docs->save_to_messagepack());

    // A restart with nobody signed in, as every start without a service is.
    forget_accounts();
    // The new client shares only the directory with the old one, so whatever comes back was read
    // from the files.
    use_client(false);
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), std::vector<std::string>{"docs"});
    EXPECT_EQ(lookup_cloud_api_record("LocalFsAPI", docs->root()), "/docs");
}

TEST_F(RegistrySealing, ALostSecretKeepsTheRecordInsteadOfDroppingIt) {
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", true)));
    const std::string before = sealed_text();
    forget_accounts();
    // Removed only after the record was sealed with it, so that the next start finds a record it
    // can no longer open.
    std::filesystem::remove(dir / kInstallSecretFileName);

    use_client(false);
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_TRUE(root_names().empty());
    // The sealed text must be identical: sealing again what could not be opened, or dropping it,
    // would lose the login for good even if the secret file came back.
    EXPECT_EQ(sealed_text(), before);
}

TEST_F(RegistrySealing, RecordsSavedBeforeAServiceWasConfiguredAreResealedWithThePassword) {
    const auto docs = local_folder("docs");
    ASSERT_TRUE(run(add_cloud_api(docs, "/docs", true)));
    forget_accounts();

    use_client(true);
    // From here both secrets matter: the installation secret opens the old record, and the
    // password seals it in the save that ends the restore.
    sign_in_locally();
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), std::vector<std::string>{"docs"});
    // The record was first sealed with the installation secret, so opening it with the password
    // proves that the restore wrote the file again.
    EXPECT_EQ(password_decrypt_base64(sealed_text(), "pässwörd", kAccountSalt),
              *docs->save_to_messagepack());
}

TEST_F(RegistrySealing, RecordsSealedWithASavedSignInStillRestoreWithoutAService) {
    use_client(true);
    sign_in_locally();
    const auto docs = local_folder("docs");
    ASSERT_TRUE(run(add_cloud_api(docs, "/docs", true)));
    forget_accounts();

    use_client(false);
    // No service is configured now, but the saved sign-in still supplies the password that these
    // records were sealed with.
    sign_in_locally();
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), std::vector<std::string>{"docs"});
    const auto secret = load_or_create_install_secret(dir);
    ASSERT_TRUE(secret);
    // Without a service the installation secret does the sealing, even though a password is known,
    // so the restore moves the record over to it.
    EXPECT_EQ(password_decrypt_base64(sealed_text(), *secret, kAccountSalt),
              *docs->save_to_messagepack());
}

TEST_F(RegistrySealing, WithAServiceAndNobodySignedInNothingIsWritten) {
    use_client(true);
    // Added without a save, so the failure is seen in the explicit save below.
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", false)));
    EXPECT_EQ(run(save_cloudapi_data(false)).error(),
              CoreError(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error password is none"));
    // A refused save must not leave an empty or unsealed file behind.
    EXPECT_FALSE(std::filesystem::exists(client->cloudapidata_local_path()));
}

}  // namespace
}  // namespace cloudapi
