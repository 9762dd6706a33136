// Accounts of storages this build cannot serve (Baidu Netdisk, Xunlei drive
// and open platform, Google Drive, OneDrive): their saved records are held
// back by every restore, written again by every save, carried by the upload
// to the account service and sealed again by a password change.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/account_builders.hpp"
#include "accounts/account_registration.hpp"
#include "accounts/held_back_sharing.hpp"
#include "crypt/password_cipher.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/send_data_keeper.hpp"
#include "accounts/account_fixture.hpp"
#include "storages/api123/restore.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/apilocalfile/restore.hpp"
#include "storages/unsupported/unsupported_accounts.hpp"
#include "vfs/fs_ops.hpp"
#include "support/text_files.hpp"
#include "settings/system_settings.hpp"
#include "kit/vpath.hpp"

namespace cloudapi {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::add_cloud_api;
using cloudapi::accounts::find_account_builder;
using cloudapi::accounts::held_back_records;
using cloudapi::accounts::install_registry_saver;
using cloudapi::accounts::login_and_restore_cloud_apis;
using cloudapi::accounts::parse_cloudapi_data;
using cloudapi::accounts::reseal_held_back_records;
using cloudapi::accounts::save_cloudapi_data;
using cloudapi::accounts::send_data_once;
using cloudapi::accounts::service_account_list_text;
using cloudapi::accounts::set_held_back_records;
using cloudapi::accounts::write_cloud_api_config_json_pretty;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::password_decrypt_base64;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::save_cloudapi_data;

namespace {

using testing::AccountTest;
using testing::logged_text;
using testing::read_file;
using testing::run;
using testing::write_file;

// Holds letters outside ASCII, so sealing and opening must agree on the password's bytes. It has
// to be the password the signed-in client opens records with, or restore could not read the valid
// ones.
constexpr const char* kPassword = "pässwörd";

struct KindCase {
    std::string kind;
    // A login record its reader accepts (MessagePack array form).
    std::string valid;
    // Becomes the record's sync_to_cloud, and so decides which of the two registry files holds it
    // and whether the service gets it.
    bool shared;
};

// Each kind's own record; "迅雷云盘" accounts stay on the machine.
const std::vector<KindCase>& kind_cases() {
    // The order matters: the first and the last kind must be shared, as tests change
    // shared.front() and shared.back(). A literal is split before "a" because that letter is a hex
    // digit and would otherwise be read as part of the escape.
    static const std::vector<KindCase> cases{
        {"百度网盘", std::string("\x93\xa1r\xa1" "a\x05", 7), true},
        {"迅雷云盘", std::string("\x92\xa1r\x05", 4), false},
        {"迅雷云盘open", std::string("\x93\xa1r\xa1" "a\x05", 7), true},
        {"GoogleDrive", std::string("\x93\xa1r\xc0\xc0", 5), true},
        {"OneDrive", std::string("\x92\xa1r\x05", 4), true},
    };
    return cases;
}

// No record of any kind begins with a bare number.
const std::string kCorruptLogin("\x05", 1);

// Restores run against real registry files here. `shared` and `local` keep what was written to
// them, in file order, as the expected value for later reads.
class UnsupportedAccounts : public AccountTest {
protected:
    // The base comes first, as it provides the client used below. The builders must be registered
    // before a test restores: a kind without one could not give the refusals these tests look for.
    void SetUp() override {
        AccountTest::SetUp();
        storages::apilocalfile::register_local_fs_account_builder();
        storages::api123::register_cloud123_account_builder();
        storages::unsupported::register_unsupported_account_builders();
        install_registry_saver(*client);
        sign_in_locally();
    }

    // The account registry, the held-back records and the settings outlive a test, so all three
    // are put back before the base cleans up.
    void TearDown() override {
        for (const auto& [key, record] : cloud_api_registry().entries()) {
            // The root storage is no account and stays for the next test.
            if (key.first == "BaseFsApi") continue;
            // Removal takes a parent and a name, so "/docs" becomes "/" and "docs". This fits only
            // accounts mounted directly under the root.
            run(remove_api_entry("/", std::string(VPath(record.dir_name->get()).file_name())));
        }
        set_held_back_records({});
        update_system_settings([](SystemSettings& s) { s.sync_with_cloud = false; });
        AccountTest::TearDown();
    }

    // Builds a record as a registry file holds it, with the login sealed under kPassword.
    // `dir_name` needs its leading slash, which is cut off for the user name: "/kept-valid-0"
    // gives "kept-valid-0".
    CloudAPIConfig sealed_record(const std::string& dir_name, const KindCase& kind, const std::string& login) {
        CloudAPIConfig record;
        record.dir_name = dir_name;
        record.login_info.name = kind.kind;
        record.login_info.username = dir_name.substr(1);
        record.login_info.login_info_string = *password_encrypt_base64(text_bytes(login), kPassword, kAccountSalt);
        record.sync_to_cloud = kind.shared;
        return record;
    }

    // One valid and one corrupt record of every kind, each in the file its
    // sync_to_cloud names; the first shared one carries download settings.
    void write_registry_files(const std::string& tag) {
        shared.clear();
        local.clear();
        // The index counts all kinds, not the records of one file. Four of the five kinds are
        // shared, so `shared` gets eight records and `local` two, the latter both ending in "-1".
        for (std::size_t i = 0; i < kind_cases().size(); ++i) {
            const auto& kind = kind_cases()[i];
            auto& file = kind.shared ? shared : local;
            file.push_back(sealed_record("/" + tag + "-valid-" + std::to_string(i), kind, kind.valid));
            file.push_back(sealed_record("/" + tag + "-corrupt-" + std::to_string(i), kind, kCorruptLogin));
        }
        CloudAPIDownloaderConfig tuned;
        tuned.max_download_threads = 6;
        // Set before the files are written. These settings let the tests tell a registry file,
        // which keeps them, from the service's copy, which does not.
        shared.front().downloader_config = tuned;
        write_file(client->cloudapidata_path(), *write_cloud_api_config_json_pretty(shared));
        write_file(client->cloudapidata_local_path(), *write_cloud_api_config_json_pretty(local));
    }

    std::vector<CloudAPIConfig> file_records(const std::filesystem::path& path) {
        auto records = parse_cloudapi_data(read_file(path));
        // An ASSERT cannot be used in a function that returns a value. An unreadable file is
        // therefore reported here and gives an empty list, which the caller's comparison then
        // handles.
        EXPECT_TRUE(records) << path;
        return records ? *records : std::vector<CloudAPIConfig>{};
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t found = 0;
        // The search moves on by one character, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
        return found;
    }

    std::vector<CloudAPIConfig> shared;
    std::vector<CloudAPIConfig> local;
};

TEST_F(UnsupportedAccounts, BuildersReadTheRecordThenRefuse) {
    for (const auto& kind : kind_cases()) {
        SCOPED_TRACE(kind.kind);
        const auto builder = find_account_builder(kind.kind);
        ASSERT_TRUE(builder);
        // A default record does not say its kind, so the name in the refusal must come from the
        // builder found for it.
        const CloudAPIConfig record;
        const auto refused = (*builder)(text_bytes(kind.valid), record);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CoreError(ErrorKind::Unsupported,
                                             kind.kind + " accounts are not supported in this build"));
        // The corrupt login gives a different error from the valid one, which proves that the
        // login is decoded before the kind is refused.
        const auto unread = (*builder)(text_bytes(kCorruptLogin), record);
        ASSERT_FALSE(unread);
        EXPECT_EQ(unread.error().kind(), ErrorKind::MessagePackError);
    }
    // The older OneDrive and Google Drive records still read as theirs.
    const std::string older("\x91\xa1r", 3);
    for (const char* kind : {"OneDrive", "GoogleDrive"}) {
        // Unsupported rather than MessagePackError means that the shorter record got past the
        // reader.
        EXPECT_EQ((*find_account_builder(kind))(text_bytes(older), CloudAPIConfig{}).error().kind(),
                  ErrorKind::Unsupported);
    }
}

TEST_F(UnsupportedAccounts, RestoreHoldsThemBackAndSavesKeepThemUnchanged) {
    write_registry_files("kept");
    // Restore as a whole succeeds although every record in both files is refused; a refusal
    // concerns its own account only.
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(cloud_api_registry().entries().size(), 1u);  // the root alone

    const std::string logs = logged_text();
    for (std::size_t i = 0; i < kind_cases().size(); ++i) {
        const auto& kind = kind_cases()[i];
        const std::string valid = "account /kept-valid-" + std::to_string(i) + " (" + kind.kind + ")";
        const std::string corrupt = "account /kept-corrupt-" + std::to_string(i) + " (" + kind.kind + ")";
        // Exactly one line for each account: a second one would mean that the same record was
        // tried or reported twice.
        EXPECT_EQ(count(logs, valid), 1u) << valid;
        EXPECT_EQ(count(logs, corrupt), 1u) << corrupt;
        EXPECT_NE(logs.find(valid + " is not restored and stays in the registry files: Unsupported " + kind.kind +
                            " accounts are not supported in this build"),
                  std::string::npos);
        EXPECT_NE(logs.find(corrupt + " is not restored and stays in the registry files: message pack error"),
                  std::string::npos);
    }
    // The comparison includes the sealed login text, so a record that was opened and sealed anew
    // with a different result would fail.
    EXPECT_EQ(file_records(client->cloudapidata_path()), shared);
    EXPECT_EQ(file_records(client->cloudapidata_local_path()), local);

    // A new account rewrites both files; the held-back records stay as read.
    const auto root = dir / "folders" / "docs";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<storages::LocalFsAPI>(root.string()), "/docs", true)));
    EXPECT_EQ(file_records(client->cloudapidata_path()), shared);
    const auto local_now = file_records(client->cloudapidata_local_path());
    // The new local account adds one record to the local file and none to the shared one. It is
    // written first, with the held-back records after it in their old order.
    ASSERT_EQ(local_now.size(), local.size() + 1);
    EXPECT_EQ(local_now[0].login_info.name, "LocalFsAPI");
    EXPECT_EQ(std::vector<CloudAPIConfig>(local_now.begin() + 1, local_now.end()), local);
}

TEST_F(UnsupportedAccounts, TheServiceCopyKeepsTheSharedOnesAcrossStarts) {
    // Must be on before the restore and the save, as both run with synchronisation in this test.
    // TearDown switches it off again.
    update_system_settings([](SystemSettings& s) { s.sync_with_cloud = true; });
    write_registry_files("synced");
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    ASSERT_TRUE(run(save_cloudapi_data(true)));
    ASSERT_TRUE(run(send_data_once(*client)));

    const auto uploaded = service.data("ann");
    ASSERT_TRUE(uploaded);
    auto expected = shared;
    // Download settings stay on the machine, so the expected upload is `shared` without them.
    // Equality also rules out the local records.
    for (auto& record : expected) record.downloader_config.reset();
    EXPECT_EQ(parse_cloudapi_data(*uploaded), expected);
    // The raw text is searched as well, since a field that was sent empty might vanish in parsing.
    EXPECT_EQ(uploaded->find("downloader_config"), std::string::npos);

    // Another device, or this one after its files are gone: the service's
    // copy brings the shared records back into the files.
    set_held_back_records({});
    std::filesystem::remove(client->cloudapidata_path());
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(cloud_api_registry().entries().size(), 1u);
    // Compared with `expected`, not `shared`: the first record's limit of 6 threads was never
    // uploaded and cannot come back.
    EXPECT_EQ(file_records(client->cloudapidata_path()), expected);
    EXPECT_EQ(file_records(client->cloudapidata_local_path()), local);
}

TEST_F(UnsupportedAccounts, ANewPasswordSealsTheHeldBackRecordsAgain) {
    write_registry_files("sealed");
    // One shared record sealed under another key: it stays as it is.
    shared.back().login_info.login_info_string =
        *password_encrypt_base64(text_bytes(kind_cases().back().valid), "another key", kAccountSalt);
    // The change to shared.back() was made in memory only, so the file is written a second time
    // before restore reads it.
    write_file(client->cloudapidata_path(), *write_cloud_api_config_json_pretty(shared));
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));

    const auto resealed = reseal_held_back_records(held_back_records(), kPassword, "new wörd");
    // The resealed records and the new password are both in place before the save, so that it
    // writes the new sealed texts and not the old ones.
    set_held_back_records(resealed);
    client->set_account_password("new wörd");
    ASSERT_TRUE(run(save_cloudapi_data(false)));

    // The lambda returns nothing, so ASSERT_EQ may be used in it. It leaves the lambda alone, and
    // the second file is still checked.
    auto check = [&](const std::vector<CloudAPIConfig>& before, const std::vector<CloudAPIConfig>& after) {
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(before[i].dir_name);
            auto expected = before[i];
            // The new sealed text is copied into the expected record so that this comparison
            // covers all other fields. The sealed text is judged separately below.
            expected.login_info.login_info_string = after[i].login_info.login_info_string;
            EXPECT_EQ(after[i], expected);
            const auto old_plain =
                password_decrypt_base64(before[i].login_info.login_info_string, kPassword, kAccountSalt);
            // Where the old password does not open a record, nothing could be sealed again, so the
            // text must be exactly the one from before.
            if (!old_plain) {
                EXPECT_EQ(after[i].login_info.login_info_string, before[i].login_info.login_info_string);
                continue;
            }
            // This holds for corrupt logins too: sealing works on the opened bytes and does not
            // ask whether a reader would accept them.
            EXPECT_EQ(password_decrypt_base64(after[i].login_info.login_info_string, "new wörd", kAccountSalt),
                      *old_plain);
        }
    };
    check(shared, file_records(client->cloudapidata_path()));
    check(local, file_records(client->cloudapidata_local_path()));

    // The service's copy takes the shared ones as they now are.
    const auto text = service_account_list_text({}, resealed);
    ASSERT_TRUE(text);
    // Taken from the file because `shared` still has the texts sealed under the old password.
    auto expected = file_records(client->cloudapidata_path());
    for (auto& record : expected) record.downloader_config.reset();
    EXPECT_EQ(parse_cloudapi_data(*text), expected);
}

}  // namespace
}  // namespace cloudapi
