// A file inside an unlocked encrypted folder of a cloud account, renamed and
// asked for its properties through its decrypted view: the cloud gets the
// new name encrypted, the view answers the new plain name, and the
// properties give the stored path under the account's folder.
#include <gtest/gtest.h>

#include "storages/crypted/crypted_api.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/file_properties.hpp"
#include "entry_test_support.hpp"

namespace cloudapi {

using cloudapi::cache::file_properties;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::crypt::get_plain_name;
using cloudapi::vfs::entry::EntryPtr;

namespace {

using testing::EntryTest;
using testing::run;

// The names are encrypted and the folder is unlocked with this same password; if they differed,
// the listings could not show the plain names.
constexpr const char* kPassword = "folder password";

// A failure is reported and gives an empty string, so the helper never reads a name that is not
// there.
std::string encrypted(const std::string& name) {
    auto stored = crypt::encrypt_file_name(name, kPassword);
    EXPECT_TRUE(stored) << stored.error().display();
    return stored ? *stored : std::string();
}

// Lets a test check a stored name by its plain text, without having to know the encrypted form in
// advance.
std::string decrypted(const std::string& stored) {
    auto plain = crypt::decrypt_name_text(stored, kPassword);
    EXPECT_TRUE(plain) << stored;
    return plain ? *plain : std::string();
}

// Keeps two sides of one file: its id in the fake account, where the encrypted name can be read,
// and the entry found under the plain path. The tests act through the entry and check the account
// by the id.
class EncryptedView : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        folder_stored_name = encrypted("vault");
        folder_id = fake->add_folder(fake->root_id(), folder_stored_name);
        file_id = fake->add_file(folder_id, encrypted("report.txt"), "twelve bytes");

        // Unlocked as the API unlocks it: the password recorded for the
        // stored folder, then the listings show the decrypted views.
        run(file_properties().set_file_property(VPath("/acc/" + folder_stored_name), std::string(kPassword), false));
        // /acc has to be listed before /acc/vault, because the plain name "vault" exists only in
        // the decrypted view that this listing builds; the account itself knows just the encrypted
        // name.
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/vault", true, false, false)));
        file = find("/acc/vault/report.txt");
        // The crypt context shows that the search returned the decrypted view and not the stored
        // entry.
        ASSERT_TRUE(file && file->get_crypt_context());
    }

    void TearDown() override {
        // The password is recorded under the stored path, outside the fixture's own members, so it
        // is taken back here before the account is unmounted.
        run(file_properties().set_file_property(VPath("/acc/" + folder_stored_name), std::nullopt, false));
        EntryTest::TearDown();
    }

    std::string folder_stored_name;
    std::string folder_id;
    std::string file_id;
    EntryPtr file;
};

TEST_F(EncryptedView, ARenameStoresTheNewNameEncryptedAndThePropertiesNameTheStoredPath) {
    const auto storage = storages::crypted::get_crypted_api();
    const auto renamed = run(storage->rename_entry(*file, "summary 报告.txt", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_TRUE(renamed) << renamed.error().display();
    // Read from the account by id, since the id stays the same when the name changes.
    const std::string stored_name = fake->item(file_id)->name;
    EXPECT_TRUE(stored_name.ends_with(".tvcrypto")) << stored_name;
    EXPECT_EQ(decrypted(stored_name), "summary 报告.txt");
    // The entry was looked up before the rename, so its own context must have been updated; no new
    // listing is made in between.
    EXPECT_EQ(get_plain_name(*file->get_crypt_context()), "summary 报告.txt");

    auto props = run(storage->get_file_detail_properties(*file));
    ASSERT_TRUE(props) << props.error().display();
    // Folder and file both appear with their encrypted names; only the mount folder /acc is plain.
    EXPECT_EQ(props->path, "/acc/" + folder_stored_name + "/" + stored_name);
    // The content "twelve bytes" is 6 + 1 + 5 = 12 characters long.
    EXPECT_EQ(props->total_size, 12u);
}

TEST_F(EncryptedView, TheCloudsRefusalsComeBackAndLeaveTheStoredNameAlone) {
    const auto storage = storages::crypted::get_crypted_api();
    // Taken before the refused rename, to show afterwards that the account still holds the very
    // same stored name.
    const std::string before = fake->item(file_id)->name;
    const CoreError refused(ErrorKind::PermissionDenied, "read-only share");
    // The fault is set for one operation on one id. That id belongs to the stored file, so the
    // error has to travel back through the decrypted view unchanged.
    fake->fail_on("rename_entry", file_id, refused);
    EXPECT_EQ(run(storage->rename_entry(*file, "other.txt", cloudapi::vfs::provider::NameTaken::MustBeFree)).error(), refused);
    EXPECT_EQ(fake->item(file_id)->name, before);

    fake->fail_on("get_file_detail_properties", file_id, refused);
    EXPECT_EQ(run(storage->get_file_detail_properties(*file)).error(), refused);
}

}  // namespace
}  // namespace cloudapi
