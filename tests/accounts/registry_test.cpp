// The registry files: saving the live accounts, restoring them at start-up
// after a sign-in, records this build cannot serve kept untouched, the
// service's copy, the upload, renaming an account folder and signing out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "accounts/account_builders.hpp"
#include "accounts/account_registration.hpp"
#include "accounts/logout.hpp"
#include "crypt/password_cipher.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/send_data_keeper.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/account_fixture.hpp"
#include "accounts/token_storage.hpp"
#include "storages/api123/restore.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/apilocalfile/restore.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/fs/push_stream.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/fs_ops.hpp"
#include "support/text_files.hpp"
#include "settings/install_secret.hpp"
#include "settings/system_settings.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::HeartbeatTarget;
using cloudapi::accounts::add_cloud_api;
using cloudapi::accounts::cloud_api_configs_to_json;
using cloudapi::accounts::decrypt_with_account_password;
using cloudapi::accounts::install_registry_saver;
using cloudapi::accounts::login_and_restore_cloud_apis;
using cloudapi::accounts::login_with_password;
using cloudapi::accounts::logout_by_user;
using cloudapi::accounts::parse_cloudapi_data;
using cloudapi::accounts::parse_cloudapi_data_lenient;
using cloudapi::accounts::save_cloudapi_data;
using cloudapi::accounts::send_data_once;
using cloudapi::accounts::set_held_back_records;
using cloudapi::accounts::write_cloud_api_config_json;
using cloudapi::accounts::write_cloud_api_config_json_pretty;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::password_decrypt_base64;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::VPath;
using cloudapi::kit::dump_pretty_json;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::entry::rename_api;
using cloudapi::vfs::fs::TextReply;
using cloudapi::vfs::fs::subscribe_push_messages;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;
using cloudapi::vfs::provider::clear_cloud_api_registry;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::get_base_fs_api;
using cloudapi::vfs::provider::lookup_cloud_api_record;
using cloudapi::vfs::provider::prune_cloud_api_registry;
using cloudapi::vfs::provider::save_cloudapi_data;

namespace {

using testing::AccountTest;
using testing::logged_text;
using testing::read_file;
using testing::run;
using testing::TokenStorage;
using testing::write_file;

// Runs the registry through its whole cycle: accounts are added, the installed saver writes them
// to two files, and a restore builds them again. Local folders go to the local file; TokenStorage
// accounts, which play the cloud accounts, go to the shared file that is also synchronised with
// the service. The fixture starts signed in because a save needs the password for sealing.
// forget_accounts() between a save and a restore plays the restart, while the files and the client
// stay.
class Registry : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        storages::apilocalfile::register_local_fs_account_builder();
        storages::api123::register_cloud123_account_builder();
        // Lets the restore build "TokenCloud" accounts, whose whole login is a token, so shared
        // accounts can be tested without a real cloud.
        testing::register_token_storage_builder();
        install_registry_saver(*client);
        // Supplies the password "pässwörd", which sealed_record() uses too, so hand-made records
        // open like saved ones.
        sign_in_locally();
    }

    void TearDown() override {
        forget_accounts();
        // The held-back records and the sync setting outlive the fixture, so both are reset here
        // or they would change the next test's saves.
        set_held_back_records({});
        set_sync(false);
        AccountTest::TearDown();
    }

    // What a restart forgets: the live accounts and their folders.
    void forget_accounts() {
        for (const auto& [key, record] : cloud_api_registry().entries()) {
            // The root's own storage stays; only accounts have a folder to remove.
            if (key.first == "BaseFsApi") continue;
            const VPath folder(record.dir_name->get());
            run(remove_api_entry("/", std::string(folder.file_name())));
        }
        // Last, because the loop above takes the folder names from these records.
        clear_cloud_api_registry();
    }

    // Changes a setting of the whole process. It governs whether a save is marked for upload and
    // whether the service's copy is used at a restore.
    static void set_sync(bool on) {
        update_system_settings([on](SystemSettings& s) { s.sync_with_cloud = on; });
    }

    // The path of the new folder is the account's user name in the registry, so each name gives
    // its own account.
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
        // Sorted so that the expected lists don't depend on the order of the listing.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Fails the test when the file can't be parsed and then returns an empty list, so check the
    // size before taking an element.
    std::vector<CloudAPIConfig> file_records(const std::filesystem::path& path) {
        auto records = parse_cloudapi_data(read_file(path));
        EXPECT_TRUE(records) << path;
        return records ? *records : std::vector<CloudAPIConfig>{};
    }

    // A record of the registry file form, sealed with the signed-in password.
    CloudAPIConfig sealed_record(std::string dir_name, std::string kind, std::string user,
                                 std::string_view login, bool shared) {
        CloudAPIConfig record;
        record.dir_name = std::move(dir_name);
        record.login_info.name = std::move(kind);
        record.login_info.username = std::move(user);
        // Sealed with the same password and salt as a real save; a test that needs an unopenable
        // record overwrites this field.
        record.login_info.login_info_string =
            *password_encrypt_base64(text_bytes(login), "pässwörd", kAccountSalt);
        record.sync_to_cloud = shared;
        return record;
    }
};

// Follows one account of each sort through save, restart, restore and a second restore.
TEST_F(Registry, LocalFoldersAreSavedSealedAndComeBackAfterASignIn) {
    const auto docs = local_folder("docs");
    ASSERT_TRUE(run(add_cloud_api(docs, "/docs", true)));
    const auto cloud = std::make_shared<TokenStorage>("bob", "tok-1");
    ASSERT_TRUE(run(add_cloud_api(cloud, "/cloud", true)));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"cloud", "docs"}));

    // One record in each file shows the split: the local folder must not appear in the shared
    // file, nor the cloud account in the local one.
    const auto local = file_records(client->cloudapidata_local_path());
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].dir_name, "/docs");
    EXPECT_EQ(local[0].login_info.name, "LocalFsAPI");
    // The account was added like the other, yet a local folder is never marked as shared, since
    // its path means something only on this machine.
    EXPECT_FALSE(local[0].sync_to_cloud);
    EXPECT_EQ(decrypt_with_account_password(*client, local[0].login_info.login_info_string),
              *docs->save_to_messagepack());
    const auto shared = file_records(client->cloudapidata_path());
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].login_info.username, "bob");
    for (const auto& path : {client->cloudapidata_path(), client->cloudapidata_local_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone,
        // as both files hold logins.
        EXPECT_EQ(info.st_mode & 0777, 0600);
    }

    // A restart: nothing registered, the saved sign-in loaded, then the restore.
    forget_accounts();
    EXPECT_TRUE(root_names().empty());
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"cloud", "docs"}));
    EXPECT_EQ(lookup_cloud_api_record("LocalFsAPI", docs->root()), "/docs");
    const auto restored = cloud_api_registry().find("TokenCloud", "bob");
    ASSERT_TRUE(restored);
    // The token was only in the sealed login by now, so finding it in the new storage proves that
    // the login was opened and used.
    EXPECT_EQ(std::dynamic_pointer_cast<TokenStorage>(restored->storage)->token(), "tok-1");

    // Once more with nothing changed: the same storages stay.
    const auto storage_before = restored->storage;
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    // Compares the pointers, not the contents: a restore that built an equal storage anew would
    // fail here.
    EXPECT_EQ(cloud_api_registry().find("TokenCloud", "bob")->storage, storage_before);
    EXPECT_EQ(root_names(), (std::vector<std::string>{"cloud", "docs"}));
}

// An account is known by its kind and user, so a second "bob" replaces the storage in the same
// record and does not add a second folder.
TEST_F(Registry, SigningInAgainKeepsTheFolderAndTheDownloadSettings) {
    const auto first = std::make_shared<TokenStorage>("bob", "tok-1");
    ASSERT_TRUE(run(add_cloud_api(first, "/cloud", false)));
    CloudAPIDownloaderConfig tuned;
    tuned.max_download_threads = 9;
    // Set on the first storage only, so finding 9 on the second one later means it was carried
    // over.
    first->set_downloader_config(tuned);
    // A handle of its own to the running task, taken now because the record will hold another task
    // after the second sign-in.
    const auto old_task = cloud_api_registry().find("TokenCloud", "bob")->task->get();
    EXPECT_FALSE(old_task.is_finished());

    const auto again = std::make_shared<TokenStorage>("bob", "tok-2");
    ASSERT_TRUE(run(add_cloud_api(again, "/elsewhere", false)));
    const auto record = cloud_api_registry().find("TokenCloud", "bob");
    EXPECT_EQ(record->storage, again);
    // The folder asked for the second time, "/elsewhere", is ignored in favour of the one the
    // account already has.
    EXPECT_EQ(record->dir_name->get(), "/cloud");
    EXPECT_EQ(again->downloader_config().max_download_threads, 9);
    // The old storage's task has to end as cancelled; left running, it would go on working for a
    // storage that was replaced.
    EXPECT_TRUE(run(old_task.join()).error().cancelled());
    EXPECT_FALSE(record->task->get().is_finished());
    EXPECT_EQ(root_names(), std::vector<std::string>{"cloud"});
}

TEST_F(Registry, PruningKeepsTheListedAccountsAndTheRoot) {
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<TokenStorage>("bob", "t"), "/bob", false)));
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<TokenStorage>("amy", "t"), "/amy", false)));
    std::vector<std::string> removed;
    // The first argument lists what to keep. "nobody" is not registered, and being listed must not
    // create or disturb anything.
    prune_cloud_api_registry({{"TokenCloud", "amy"}, {"TokenCloud", "nobody"}}, removed);
    // The second argument receives the folder paths of the removed accounts, here the path of
    // "bob".
    EXPECT_EQ(removed, std::vector<std::string>{"/bob"});
    EXPECT_TRUE(lookup_cloud_api_record("TokenCloud", "amy"));
    EXPECT_FALSE(lookup_cloud_api_record("TokenCloud", "bob"));
    // An empty list to keep removes "amy" as well, yet the root's storage has to survive, which
    // leaves the single entry checked below.
    prune_cloud_api_registry({}, removed);
    EXPECT_EQ(get_base_fs_api()->api_name(), "BaseFsApi");
    EXPECT_EQ(cloud_api_registry().entries().size(), 1u);
    // Both accounts have left the registry, so forget_accounts() in TearDown() could not learn
    // their folder names; the folders are removed by hand.
    run(remove_api_entry("/", "bob"));
    run(remove_api_entry("/", "amy"));
}

TEST_F(Registry, AFolderNameWithOrWithoutItsSlashGivesTheSameFolder) {
    // The name has no leading slash here, unlike the names that add_cloud_api() is given in these
    // tests.
    const std::vector<CloudAPIConfig> records{sealed_record("cloud", "TokenCloud", "bob", "tok", false)};
    write_file(client->cloudapidata_local_path(), *write_cloud_api_config_json_pretty(records));
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(lookup_cloud_api_record("TokenCloud", "bob"), "/cloud");
    // The files now hold the folder as the registry has it.
    EXPECT_EQ(file_records(client->cloudapidata_path())[0].dir_name, "/cloud");
}

TEST_F(Registry, WithoutAPasswordNothingIsWritten) {
    // Added without saving, so that neither file exists before the save under test.
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", false)));
    client->clear_login_state();
    EXPECT_EQ(run(save_cloudapi_data(false)).error(),
              CoreError(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error password is none"));
    // Neither file may appear: the password is needed before anything is written, not between the
    // two files.
    EXPECT_FALSE(std::filesystem::exists(client->cloudapidata_local_path()));
    EXPECT_FALSE(std::filesystem::exists(client->cloudapidata_path()));
}

TEST_F(Registry, RecordsThatYieldNoStorageStayInTheFilesUntouched) {
    const auto docs = local_folder("docs");
    // The view points into a temporary buffer that lives until the call is over; sealed_record()
    // has sealed the bytes by then.
    const std::vector<CloudAPIConfig> good{
        sealed_record("/docs", "LocalFsAPI", docs->root(),
                      std::string_view(reinterpret_cast<const char*>(docs->save_to_messagepack()->data()),
                                       docs->save_to_messagepack()->size()),
                      false)};
    auto other_key = sealed_record("/other", "LocalFsAPI", "/elsewhere", "x", false);
    // The record is well formed and of a known kind; only the password it was sealed with is
    // different.
    other_key.login_info.login_info_string = *password_encrypt_base64(text_bytes("x"), "not the password", kAccountSalt);
    // Each record fails for its own reason: an unknown kind, a folder name that climbs out of the
    // root, an empty login, and a login sealed with another password. Their order matters, as they
    // are compared by position later.
    const std::vector<CloudAPIConfig> kept{
        sealed_record("/future", "NoSuchCloud", "zoe", "login", false),
        sealed_record("/../escape", "TokenCloud", "eve", "tok", false),
        sealed_record("/empty", "TokenCloud", "ivy", "", false),
        other_key,
    };
    auto list = cloud_api_configs_to_json(good);
    auto kept_json = cloud_api_configs_to_json(kept);
    // The good record comes first and the kept ones after it, so kept[i] is expected at position i
    // + 1 of the rewritten list.
    for (const auto& element : *kept_json) list->push_back(element);
    // A folder name that is a number can't become a record at all, so this element can only be
    // kept as raw JSON.
    list->push_back(OrderedJson::parse(R"({"dir_name": 5, "note": "unreadable"})"));
    write_file(client->cloudapidata_local_path(), *dump_pretty_json(*list));
    // An installation secret that opens the empty record, sealed with the
    // password, to 15 bytes of garbage (about one secret in 255 does): that
    // opening, tried after the password's, must not make an account either.
    const std::string garbage_opener = "7ab0d045ddd0515a829984525541b771f9096b21846151529fc6c1eb75733c3a";
    write_file(client->data_dir() / settings::kInstallSecretFileName, garbage_opener);
    const auto garbage = password_decrypt_base64(kept[2].login_info.login_info_string, garbage_opener, kAccountSalt);
    ASSERT_TRUE(garbage);
    // Checks the premise of the case: one 16-byte block whose last byte passes as padding of
    // length 1 leaves 15 bytes. If this secret no longer opened the record, the restore below
    // would pass without testing anything.
    ASSERT_EQ(garbage->size(), 15u);

    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), std::vector<std::string>{"docs"});
    // Checked in the registry as well, since an account could be registered without showing up in
    // the listing of the root.
    EXPECT_FALSE(cloud_api_registry().find("TokenCloud", "eve"));

    // The end-of-restore save wrote the file again with every record in it.
    auto rewritten = parse_cloudapi_data_lenient(read_file(client->cloudapidata_local_path()));
    ASSERT_TRUE(rewritten);
    // One restored account and four held back make five; the unreadable element is counted apart.
    ASSERT_EQ(rewritten->records.size(), 5u);
    EXPECT_EQ(rewritten->records[0].dir_name, "/docs");
    // Compares whole records, sealed login included, so a held-back record may not even be sealed
    // again.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(rewritten->records[i + 1], kept[i]);
    // Kept as JSON text without spaces, which is why it looks different from the text that was put
    // in.
    EXPECT_EQ(rewritten->unreadable, std::vector<std::string>{R"({"dir_name":5,"note":"unreadable"})"});
    const std::string logs = logged_text();
    // The log names the folder and the kind, so the user can tell which account is missing.
    EXPECT_NE(logs.find("account /future (NoSuchCloud) is not restored"), std::string::npos);
    EXPECT_NE(logs.find("account /../escape (TokenCloud) is not restored"), std::string::npos);

    // Later saves keep them too.
    ASSERT_TRUE(run(add_cloud_api(local_folder("more"), "/more", true)));
    // The five records from before and "/more" make six.
    EXPECT_EQ(parse_cloudapi_data_lenient(read_file(client->cloudapidata_local_path()))->records.size(), 6u);
}

TEST_F(Registry, AFileThatIsNoListIsSetAsideAndTheOtherStillRestores) {
    const auto cloud = std::make_shared<TokenStorage>("bob", "tok-1");
    ASSERT_TRUE(run(add_cloud_api(cloud, "/cloud", true)));
    forget_accounts();
    // Only the local file is damaged; the shared one still holds "bob" and must restore as usual.
    write_file(client->cloudapidata_local_path(), "{ broken");
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    EXPECT_EQ(root_names(), std::vector<std::string>{"cloud"});
    // The damaged text is kept byte for byte under another name before the save at the end of the
    // restore replaces the file.
    EXPECT_EQ(read_file(client->cloudapidata_local_path().string() + ".bad"), "{ broken");
    // An empty list and not a missing file: "bob" belongs to the shared file, so there is no local
    // account to write.
    EXPECT_EQ(read_file(client->cloudapidata_local_path()), "[]");
}

// With sync on, the service's copy rules over the shared file but not over the local one. The
// first half checks which accounts survive, the second what an empty copy does.
TEST_F(Registry, TheServiceCopyDecidesTheSharedAccounts) {
    set_sync(true);
    const auto kept_local = local_folder("docs");
    ASSERT_TRUE(run(add_cloud_api(kept_local, "/docs", true)));
    CloudAPIDownloaderConfig tuned;
    tuned.max_download_threads = 7;
    const auto old_shared = std::make_shared<TokenStorage>("old", "tok-old");
    ASSERT_TRUE(run(add_cloud_api(old_shared, "/old", true)));
    const auto moved = std::make_shared<TokenStorage>("bob", "tok-bob");
    // Only "bob" gets the setting of 7 threads, and only the file on this machine will remember
    // it.
    moved->set_downloader_config(tuned);
    ASSERT_TRUE(run(add_cloud_api(moved, "/bob", true)));
    forget_accounts();

    // The service knows "bob" (without download settings) and, wrongly, a
    // local folder; "old" was removed on another machine.
    const std::vector<CloudAPIConfig> server{
        sealed_record("/bob", "TokenCloud", "bob", "tok-bob", true),
        sealed_record("/intruder", "LocalFsAPI", "/etc", "\xa4/etc", true),
    };
    // The login of "/intruder" is a valid MessagePack string, 0xa4 announcing the four bytes of
    // "/etc", so it is not refused for a broken login: a local folder may not come from the
    // service.
    service.set_data("ann", *write_cloud_api_config_json(server));
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    // "old" is still in the shared file but not in the service's copy, so it stays away; "docs"
    // comes from the local file, which the copy does not touch.
    EXPECT_EQ(root_names(), (std::vector<std::string>{"bob", "docs"}));
    // The file record of the same folder lends its download settings.
    EXPECT_EQ(cloud_api_registry().find("TokenCloud", "bob")->storage->downloader_config().max_download_threads, 7);

    // An empty copy drops the shared accounts, but not without a backup.
    service.set_data("ann", "[]");
    forget_accounts();
    // Read after the first restore, when the file holds just "bob"; the backup is compared with
    // this text.
    const std::string before = read_file(client->cloudapidata_path());
    ASSERT_TRUE(run(login_and_restore_cloud_apis(*client, false)));
    // The empty list counts as a real answer, not as a failure to reach the service, so "bob" goes
    // and only the local folder is left.
    EXPECT_EQ(root_names(), std::vector<std::string>{"docs"});
    EXPECT_EQ(read_file(client->cloudapidata_path()), "[]");
    EXPECT_EQ(read_file(client->cloudapidata_path().string() + ".bak"), before);
}

TEST_F(Registry, TheUploadCarriesTheSharedAccountsSealedWithoutDownloadSettings) {
    set_sync(true);
    const auto cloud = std::make_shared<TokenStorage>("bob", "tok-1");
    // Neither account is saved on adding, so no upload is marked yet.
    ASSERT_TRUE(run(add_cloud_api(cloud, "/cloud", false)));
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", false)));
    // Nothing marked: nothing sent.
    ASSERT_TRUE(run(send_data_once(*client)));
    EXPECT_TRUE(service.server().requests("PATCH", "/api/user/data").empty());

    // The argument asks for the upload mark, and with sync on the save sets it; send_data_once()
    // then finds something to send.
    ASSERT_TRUE(run(save_cloudapi_data(true)));
    ASSERT_TRUE(run(send_data_once(*client)));
    const auto uploaded = service.data("ann");
    ASSERT_TRUE(uploaded);
    auto records = parse_cloudapi_data(*uploaded);
    ASSERT_TRUE(records);
    // Two accounts are live but only the cloud account is sent; the local folder stays on this
    // machine.
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].dir_name, "/cloud");
    EXPECT_EQ(uploaded->find("downloader_config"), std::string::npos);
    // The upload uses the compact JSON form, and nothing in this record contains a space of its
    // own.
    EXPECT_EQ(uploaded->find(' '), std::string::npos);
    // The service receives the login sealed with the account password, so another machine with the
    // same sign-in can open it; for this kind the opened login is just the token.
    EXPECT_EQ(password_decrypt_base64((*records)[0].login_info.login_info_string, "pässwörd", kAccountSalt),
              std::vector<std::uint8_t>({'t', 'o', 'k', '-', '1'}));
    // Not even the sealed form of a login may reach the log.
    EXPECT_EQ(logged_text().find((*records)[0].login_info.login_info_string), std::string::npos);
    // Sent once: the mark is cleared.
    ASSERT_TRUE(run(send_data_once(*client)));
    // Still the one request from before, so the last call sent nothing.
    EXPECT_EQ(service.server().requests("PATCH", "/api/user/data").size(), 1u);

    // A failing upload keeps the mark for the next round.
    ASSERT_TRUE(run(save_cloudapi_data(true)));
    service.server().on("PATCH", "/api/user/data", testing::FakeResponse::json(400, {{"error", "no"}}));
    EXPECT_FALSE(run(send_data_once(*client)));
    // The second failure is the proof: had the first one cleared the mark, this call would have
    // had nothing to send and would have succeeded, as it did above.
    EXPECT_FALSE(run(send_data_once(*client)));
}

// Both ways to save are tried, through add_cloud_api() and directly, each asking for the upload;
// while sync is off neither may cause a request.
TEST_F(Registry, SavesWithSyncOffNeverMarkForUpload) {
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<TokenStorage>("bob", "t"), "/cloud", true)));
    ASSERT_TRUE(run(save_cloudapi_data(true)));
    ASSERT_TRUE(run(send_data_once(*client)));
    EXPECT_TRUE(service.server().requests("PATCH", "/api/user/data").empty());
}

TEST_F(Registry, RenamingAnAccountFolderRewritesTheFiles) {
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", true)));
    // rename_api() works on the entry of the folder, so the entry is looked up first by its path.
    auto folder = run(find_by_path_default(*get_file_system(), "/docs"));
    ASSERT_TRUE(folder);
    // "papers" must not exist yet in the root; with MustBeFree a taken name is not accepted.
    ASSERT_TRUE(run(rename_api(**folder, "papers", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    // The test calls no save here, so the new name in the file shows that renaming writes the
    // files itself.
    EXPECT_EQ(file_records(client->cloudapidata_local_path())[0].dir_name, "/papers");
    EXPECT_EQ(root_names(), std::vector<std::string>{"papers"});
}

TEST_F(Registry, SigningOutRemovesTheAccountsAndTheSharedFiles) {
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", true)));
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<TokenStorage>("bob", "t"), "/cloud", true)));
    // A sign-in at the service itself, beyond the local one of SetUp(), so that there is a session
    // to end there.
    ASSERT_TRUE(run(login_with_password(*client)));
    // Taken before the sign-out, to show at the end that the local file was not even rewritten.
    const std::string local_before = read_file(client->cloudapidata_local_path());
    write_file(dir / "fileproperties.db", "x");
    HeartbeatTarget target;
    target.set_heartbeat_server("127.0.0.1:9");
    // Subscribed before the sign-out, because the notice is sent while it runs.
    auto pushed = subscribe_push_messages(4);

    run(logout_by_user(*client, target));
    auto notice = run(pushed.receive());
    ASSERT_TRUE(notice);
    ASSERT_TRUE(std::holds_alternative<TextReply>(*notice));
    EXPECT_EQ(std::get<TextReply>(*notice).code, 1u);
    EXPECT_EQ(std::get<TextReply>(*notice).text, "logout by user");
    EXPECT_FALSE(client->is_logged_in());
    // The heartbeat must lose its server too, or it could go on reporting for a signed-out user.
    EXPECT_FALSE(target.server());
    EXPECT_EQ(service.server().requests("GET", "/api/user/logout").size(), 1u);
    EXPECT_TRUE(root_names().empty());
    // The one entry left is the root's own storage.
    EXPECT_EQ(cloud_api_registry().entries().size(), 1u);
    // The saved sign-in, the shared accounts and the file database belong to the user and are
    // deleted, whereas the local folders belong to the machine and their file stays.
    EXPECT_FALSE(std::filesystem::exists(client->config_file_path()));
    EXPECT_FALSE(std::filesystem::exists(client->cloudapidata_path()));
    EXPECT_FALSE(std::filesystem::exists(dir / "fileproperties.db"));
    EXPECT_EQ(read_file(client->cloudapidata_local_path()), local_before);
}

// Between a sign-out and the next restore the registry is empty; a save in
// that time (here: a local folder added once a password is known again)
// still writes every account kept on this machine.
TEST_F(Registry, ASaveBeforeTheNextRestoreKeepsTheLocalAccounts) {
    ASSERT_TRUE(run(add_cloud_api(local_folder("docs"), "/docs", true)));
    ASSERT_TRUE(run(add_cloud_api(std::make_shared<TokenStorage>("bob", "t"), "/cloud", true)));
    HeartbeatTarget target;
    // Empties the registry but leaves the local file with "/docs" in it, which is the state the
    // next save meets.
    run(logout_by_user(*client, target));
    ASSERT_TRUE(root_names().empty());

    // Brings the password back without a restore, so a save is possible although "/docs" is still
    // not registered.
    sign_in_locally();
    // The registry holds only "/more" at this save; writing just the live accounts would erase
    // "/docs" from the file.
    ASSERT_TRUE(run(add_cloud_api(local_folder("more"), "/more", true)));
    std::vector<std::string> kept;
    for (const auto& record : file_records(client->cloudapidata_local_path())) {
        kept.push_back(record.dir_name);
    }
    std::sort(kept.begin(), kept.end());
    // "/cloud" was a shared account and went with the sign-out, so it must not turn up among the
    // local ones.
    EXPECT_EQ(kept, (std::vector<std::string>{"/docs", "/more"}));
}

}  // namespace
}  // namespace cloudapi
