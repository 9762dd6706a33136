// The entry handle: construction, stored rows, shared cells, paths, ids and
// upload names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/base_fs_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/entry.hpp"
#include "cache/file_properties.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/path_index.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::cache::file_properties;
using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::DbPool;
using cloudapi::cache::dir_cache::DbValue;
using cloudapi::cache::dir_cache::dir_cache;
using cloudapi::cache::dir_cache::dir_cache_db_path;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::PathIndex;
using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryData;
using cloudapi::vfs::entry::EntryHashes;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::entry::WeakEntry;
using cloudapi::vfs::entry::get_entry_path_from_db;
using cloudapi::vfs::entry::index_entry_path;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::get_base_fs_api;
using cloudapi::vfs::provider::get_cloud_api;

namespace {

using cloudapi::testing::FakeProvider;
using cloudapi::testing::ScopedRegistration;

// A fake account registered as "FakeCloud"/"fake-user" with its folder at /acc.
class EntryCore : public ::testing::Test {
protected:
    // Runs after the member initializers, so the fake is already registered when these entries are
    // made. Linking acc to the root is what gives it the path /acc, which the path and log checks
    // rely on.
    void SetUp() override {
        root = std::make_shared<Entry>(Entry::new_root());
        // Made with the qualifying constructor, unlike the entries from file(), so that its stored
        // id carries the account prefix.
        acc = std::make_shared<Entry>(Entry::new_with_qualified_id(
            EntryAttr::make(fake->root_id(), "acc", FileType::Directory), *fake));
        acc->set_parent(*root);
    }

    // The smallest row that loads: it names the registered account, and type 4 is the number a
    // regular file is stored with. Tests overwrite the fields they are about.
    EntryData row(std::string id, std::string name) const {
        EntryData r;
        r.id = std::move(id);
        r.name = std::move(name);
        r.api_name = "FakeCloud";
        r.api_user = "fake-user";
        r.file_type = 4;
        return r;
    }

    // Makes the entry in memory only; nothing is added to the fake account. It is a regular file
    // even where a test uses it as a parent.
    Entry file(const std::string& id, const std::string& name, const Entry& parent) const {
        Entry e = Entry::make(EntryAttr::make(id, name, FileType::RegularFile), *fake);
        e.set_parent(parent);
        return e;
    }

    // Must stay above registered, whose initializer reads it. Members are destroyed in reverse, so
    // the registration goes first.
    std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
    ScopedRegistration registered{fake, "/acc"};
    EntryPtr root;
    EntryPtr acc;
};

TEST_F(EntryCore, AttributesOfNewEntries) {
    const EntryAttr attr = EntryAttr::make(std::nullopt, "n", FileType::Directory);
    // Without an id one is generated: 36 characters of lowercase hex digits and hyphens, the
    // length of a UUID in text form.
    EXPECT_EQ(attr.id.size(), 36u);
    EXPECT_EQ(attr.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(attr.size, 0u);
    EXPECT_GT(attr.create_time, kUnixEpochFileTime);

    const Entry empty = Entry::new_empty();
    EXPECT_EQ(empty.api_name(), "BaseFsApi");
    EXPECT_EQ(empty.api_user(), "");
    EXPECT_TRUE(empty.is_dir());
    EXPECT_EQ(empty.get_name(), "");
    // An empty entry shares the root's storage but is neither the root nor marked as qualified.
    EXPECT_FALSE(empty.is_root() || empty.qualify_id());
    EXPECT_TRUE(root->is_root());
    EXPECT_EQ(root->get_name(), "/");
    EXPECT_EQ(root->get_path(), "/");

    const Entry made = Entry::make(EntryAttr::make("7", "f", FileType::RegularFile), *fake);
    EXPECT_EQ(made.api_name(), "FakeCloud");
    EXPECT_EQ(made.api_user(), "fake-user");
    // Compared by text: the entry has to lead back to a storage that describes itself like the
    // fake.
    EXPECT_EQ(made.get_api()->debug_text(), fake->debug_text());
}

TEST_F(EntryCore, StoredIdsLoseTheirQualification) {
    struct Case {
        std::string stored;
        std::string loaded;
    };
    // A prefix is cut only if the id begins with "{" and a "}" follows. "{a-b}123" loses five
    // characters and gives "123", "{a-b}" leaves an empty id, "{xyz" has no closing brace and
    // stays, and "a{b}" stays because the brace is not at the start.
    for (const auto& c : std::vector<Case>{{"{a-b}123", "123"},
                                           {"{xyz", "xyz"},
                                           {"{a-b}", ""},
                                           {"plain", "plain"},
                                           {"", ""},
                                           {"a{b}", "a{b}"}}) {
        auto entry = Entry::new_from_entry_data(row(c.stored, "f"), *acc);
        ASSERT_TRUE(entry) << entry.error().display();
        EXPECT_EQ((*entry)->get_id(), c.loaded) << c.stored;
        EXPECT_FALSE((*entry)->qualify_id());
        // The folder passed to the load does not become the parent. A caller that wants the entry
        // in a tree has to call set_parent itself.
        EXPECT_FALSE((*entry)->get_parent());
    }
}

TEST_F(EntryCore, StoredTypesTimesAndTexts) {
    EntryData r = row("1", "f");
    // A type number that is not known loads as a regular file, as does -1 below, while 3 gives a
    // directory.
    r.file_type = 9;
    r.size = 42;
    r.create_time = 0;
    r.access_time = 1;
    r.write_time = 1700000000;
    r.thumbnail_url = "t";
    r.preview_url = "p";
    r.custom_data = "pick";
    r.original_name = "orig";
    auto e = Entry::new_from_entry_data(r, *acc);
    ASSERT_TRUE(e);
    const EntryAttr attr = (*e)->get_attr();
    EXPECT_EQ(attr.filetype, FileType::RegularFile);
    EXPECT_EQ(attr.size, 42u);
    // Rows hold Unix seconds, attributes hold ticks of 100 ns counted from an earlier start.
    // Second 0 becomes the epoch constant and second 1 adds 10,000,000 ticks.
    EXPECT_EQ(attr.create_time, kUnixEpochFileTime);
    EXPECT_EQ(attr.access_time, kUnixEpochFileTime + 10'000'000);
    // The ull suffix matters: the product is 17,000,000,000,000,000, far beyond a 32-bit int.
    EXPECT_EQ(attr.write_time, kUnixEpochFileTime + 1700000000ull * 10'000'000);
    EXPECT_EQ((*e)->get_thumbnail_url(), "t");
    EXPECT_EQ((*e)->get_preview_url(), "p");
    EXPECT_EQ((*e)->get_custom_data(), "pick");
    EXPECT_EQ((*e)->get_original_name(), "orig");

    r.file_type = 3;
    EXPECT_TRUE((*Entry::new_from_entry_data(r, *acc))->is_dir());
    r.file_type = -1;
    EXPECT_TRUE((*Entry::new_from_entry_data(r, *acc))->is_file());
}

TEST_F(EntryCore, StoredHashes) {
    struct Case {
        std::optional<std::string> text;
        EntryHashes hashes;
    };
    // Hash text is taken whole or not at all. An unknown kind such as "Crc" also discards the
    // valid Md5 beside it, and a value that is not a string, an array or broken JSON gives an
    // empty set.
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"not json", {}},
        {"{}", {}},
        {"[]", {}},
        {R"({"Md5":"m","Sha1":"s"})", {{HashKind::Md5, "m"}, {HashKind::Sha1, "s"}}},
        {R"({"PikPakSha1":"p"})", {{HashKind::PikPakSha1, "p"}}},
        {R"({"Md5":"m","Crc":"c"})", {}},
        {R"({"Md5":5})", {}},
    };
    for (const auto& c : cases) {
        EntryData r = row("1", "f");
        r.file_hash = c.text;
        auto e = Entry::new_from_entry_data(r, *acc);
        // Bad hash text costs the entry its hashes but does not fail the load.
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)->get_hashes(), c.hashes) << c.text.value_or("none");
    }
}

// An account that is not registered is an error for a stored row, and the message names both api
// and user. Entry::make, by contrast, accepts such a storage.
TEST_F(EntryCore, UnregisteredStorageFailsTheLoad) {
    EntryData r = row("1", "f");
    r.api_name = "Nobody";
    r.api_user = "u";
    auto e = Entry::new_from_entry_data(r, *acc);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), CoreError(ErrorKind::NotFound, "api not found for Nobody/u"));
}

TEST_F(EntryCore, RowsLoadedInTurnEachGetTheirOwnAccount) {
    FakeProvider::Options options;
    options.api_user = "second-user";
    auto second = std::make_shared<FakeProvider>(options);
    ScopedRegistration second_registered(second, "/second");
    struct Case {
        std::string api_user;
        bool loads;
    };
    // The order is the point: the same account twice, a switch, a miss, then a return to each of
    // the known accounts. An account remembered from the row before must not be reused for a row
    // that names another.
    const std::vector<Case> cases{
        {"fake-user", true}, {"fake-user", true}, {"second-user", true},
        {"nobody", false},   {"fake-user", true}, {"second-user", true},
    };
    // Lives across the loop so that one load can pass its account on to the next; created inside
    // the loop, it would start empty each time.
    Entry::RowAccount account;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EntryData r = row(std::to_string(i), "f" + std::to_string(i));
        r.api_user = cases[i].api_user;
        r.original_name = "orig" + std::to_string(i);
        // The row is moved from, so the checks below rebuild their expected values from the index.
        auto e = Entry::new_from_entry_data(std::move(r), *acc, account);
        ASSERT_EQ(static_cast<bool>(e), cases[i].loads) << i;
        // Row 3 has to fail without spoiling the shared account: row 4 names fake-user again and
        // must load.
        if (!e) {
            EXPECT_EQ(e.error(), CoreError(ErrorKind::NotFound, "api not found for FakeCloud/nobody"));
            continue;
        }
        EXPECT_EQ((*e)->api_user(), cases[i].api_user) << i;
        EXPECT_EQ((*e)->get_id(), std::to_string(i));
        EXPECT_EQ((*e)->get_name(), "f" + std::to_string(i));
        EXPECT_EQ((*e)->get_original_name(), "orig" + std::to_string(i));
    }
}

// Both cases keep the stored name and still succeed; the log is the only place where the missing
// or unfit password shows.
TEST_F(EntryCore, EncryptedNamesStayWhenNoPasswordIsAtHand) {
    cloudapi::testing::enable_file_logging();
    auto e = Entry::new_from_entry_data(row("1", "a.tvcrypto"), *acc);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->get_name(), "a.tvcrypto");
    // The entry has no parent yet, so the path in the message is put together from the folder
    // given to the load, /acc, and the stored name.
    EXPECT_NE(cloudapi::testing::logged_text().find(
                  "password not found for /acc/a.tvcrypto in entry::new_from_entry_data"),
              std::string::npos);

    // A remembered password that does not decrypt keeps the name too.
    block_on(file_properties().set_file_property(VPath("/acc/b.tvcrypto"), "secret", false));
    auto b = Entry::new_from_entry_data(row("2", "b.tvcrypto"), *acc);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->get_name(), "b.tvcrypto");
    const std::string logged = cloudapi::testing::logged_text();
    EXPECT_NE(logged.find("failed to decrypt /acc/b.tvcrypto in entry::new_from_entry_data"),
              std::string::npos);
    // The password may not appear in the log, not even in the message about the failed decryption.
    EXPECT_EQ(logged.find("secret"), std::string::npos);
    // Removes the remembered password, which is kept outside the fixture and would otherwise stay
    // for later tests.
    block_on(file_properties().set_file_property(VPath("/acc/b.tvcrypto"), std::nullopt, false));
}

TEST_F(EntryCore, RowsFromEntries) {
    Entry e = file("5", "f.bin", *acc);
    e.set_size(9);
    // Attributes are replaced as a whole, so the lambda edits a copy and leaves size and id as
    // they were.
    e.set_attrib([&] {
        EntryAttr a = e.get_attr();
        a.create_time = 5;  // before 1970
        // 25,000,000 ticks are 2.5 seconds past 1970, and the row is expected to hold 2: the
        // fraction is cut off, not rounded.
        a.write_time = kUnixEpochFileTime + 25'000'000;
        return a;
    }());
    e.set_hash(HashKind::Md5, "m\"q");
    e.set_optional_text(TextCell::CustomData, "c");
    e.set_original_name("o");
    const EntryData r = e.to_entry_data();
    EXPECT_EQ(r.id, "5");
    EXPECT_EQ(r.name, "f.bin");
    EXPECT_EQ(r.api_name, "FakeCloud");
    EXPECT_EQ(r.api_user, "fake-user");
    // The entry does have a parent, acc, but the conversion leaves the database's folder number at
    // -1.
    EXPECT_EQ(r.parent_id, -1);
    // Tick 5 lies long before 1970, so the row gets 0 and not a negative number of seconds.
    EXPECT_EQ(r.create_time, 0);
    EXPECT_EQ(r.write_time, 2);
    EXPECT_EQ(r.file_hash, R"({"Md5":"m\"q"})");
    EXPECT_EQ(r.custom_data, "c");
    EXPECT_EQ(r.original_name, "o");
    EXPECT_EQ(r.file_type, 4);
    // The prefix that loading strips is put back for an entry marked as qualified, while the plain
    // entry above is stored under its bare id "5".
    EXPECT_EQ(acc->to_entry_data().id, "{FakeCloud-fake-user}0");
    EXPECT_EQ(Entry::new_empty().to_entry_data().file_hash, "{}");

    // Round trip: the escaped quote in the hash and the size have to survive writing and loading.
    auto back = Entry::new_from_entry_data(r, *acc);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->get_hashes(), e.get_hashes());
    EXPECT_EQ((*back)->get_attr().size, 9u);
}

TEST_F(EntryCore, RowsOfDecryptedEntriesDescribeTheCloudObject) {
    const Entry cloud = file("9", "x.tvcrypto", *acc);
    Entry view = Entry::make(EntryAttr::make("9", "x", FileType::RegularFile), *fake);
    // The context carries the password and the encrypted entry. Through it the view finds its
    // cloud object, so the row is written with the name x.tvcrypto and not with the readable one.
    view.set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", cloud}));
    EXPECT_EQ(view.to_entry_data().name, "x.tvcrypto");
    EXPECT_EQ(view.get_entry_api(), cloud.get_api());
}

TEST_F(EntryCore, CopiesShareEveryCell) {
    Entry a = file("1", "old", *acc);
    // Copying an entry copies a handle. The writes through b below are therefore visible through
    // a, whether they change the name, the size, a hash or a flag.
    Entry b = a;
    b.set_name("new");
    b.set_size(7);
    b.set_hash(HashKind::Sha1, "h");
    b.set_shared_flag(FlagCell::Modified, true);
    EXPECT_EQ(a.get_name(), "new");
    EXPECT_EQ(a.get_attr().size, 7u);
    EXPECT_EQ(a.get_hash(HashKind::Sha1), "h");
    EXPECT_TRUE(a.is_modified());
    EXPECT_TRUE(a.shares_state_with(b));
    // Just a and b hold the state here. The count is taken before the weak handle exists.
    EXPECT_EQ(a.share_count(), 2);

    WeakEntry weak(a);
    EXPECT_EQ(weak.lock()->get_name(), "new");
    // Giving a new state to a leaves b as the last holder of the old one. The next line lets go of
    // that too, and the weak handle expires.
    a = file("2", "other", *acc);
    b = a;
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.lock());
}

TEST_F(EntryCore, NamesAreStoredAsValidUtf8) {
    Entry e = file("1", "x", *acc);
    // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD while the text around it
    // stays. The space ends the hex escape in the literal.
    e.set_name("bad\xff name");
    EXPECT_EQ(e.get_name(), "bad\uFFFD name");
}

TEST_F(EntryCore, Paths) {
    const Entry a = file("1", "a", *acc);
    Entry deep = file("2", "b", a);
    EXPECT_EQ(acc->get_path(), "/acc");
    EXPECT_EQ(a.get_path(), "/acc/a");
    EXPECT_EQ(deep.get_path(), "/acc/a/b");
    // The comparison is exact: the same path with a trailing slash does not match.
    EXPECT_TRUE(deep.has_path("/acc/a/b"));
    EXPECT_FALSE(deep.has_path("/acc/a/b/"));

    // An entry without a parent reports "/" as its own path, yet adds its bare name to a child's
    // path. That gives "top/c" with no leading slash.
    Entry top = Entry::make(EntryAttr::make("t", "top", FileType::Directory), *fake);
    EXPECT_EQ(top.get_path(), "/");
    EXPECT_EQ(file("3", "c", top).get_path(), "top/c");

    // An entry with a decrypted view reports the view's path.
    Entry cloud = file("4", "x.tvcrypto", a);
    Entry view = file("v", "x", a);
    // Attaching the view does two things: the encrypted entry now reports the view's path, and the
    // view takes over its id, so "v" becomes "4".
    cloud.set_decrypted_view(view);
    EXPECT_EQ(cloud.get_path(), "/acc/a/x");
    EXPECT_EQ(view.get_id(), "4");
}

TEST_F(EntryCore, ParentsOfDecryptedEntriesMoveTheirCloudObjects) {
    const Entry cloud = file("9", "x.tvcrypto", *acc);
    Entry view = Entry::make(EntryAttr::make("9", "x", FileType::RegularFile), *fake);
    view.set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", cloud}));
    const Entry other = file("o", "other", *acc);
    // Called on the view, but the encrypted entry held by its context has to move along, or the
    // two would lie in different folders. The change is visible through the const handle because
    // copies share their state.
    view.set_parent(other);
    EXPECT_EQ(cloud.get_path(), "/acc/other/x.tvcrypto");
    EXPECT_EQ(view.get_path(), "/acc/other/x");
}

// Both entries have the id "0". What decides is the constructor used, so the prefix appears just
// for acc.
TEST_F(EntryCore, QualifiedIds) {
    EXPECT_EQ(acc->get_qualified_id(), "{FakeCloud-fake-user}0");
    EXPECT_EQ(file("0", "f", *acc).get_qualified_id(), "0");
}

TEST_F(EntryCore, UploadNames) {
    const Entry docs = file("d", "docs", *acc);
    Entry report = file("r", "report.pdf", docs);
    // Without a stored name the entry's own name is used.
    EXPECT_EQ(report.get_stored_name(), "report.pdf");
    report.ensure_upload_name();
    const auto stored = report.get_stored_name_cell();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->starts_with("/acc/docs/"));
    EXPECT_TRUE(stored->ends_with(".pdf"));
    // The cell holds a full path: 10 characters for "/acc/docs/", a 36-character generated name
    // and the 4 characters of ".pdf", together 50. get_stored_name returns the part after the
    // folder.
    EXPECT_EQ(stored->size(), std::string("/acc/docs/").size() + 36 + 4);
    EXPECT_EQ(report.get_stored_name(), stored->substr(std::string("/acc/docs/").size()));
    // A second call must keep the first name; a new one would no longer match what was handed out
    // before.
    report.ensure_upload_name();
    EXPECT_EQ(report.get_stored_name_cell(), stored);

    Entry plain = file("p", "Makefile", docs);
    plain.ensure_upload_name();
    // A name with no dot adds no extension, so the length is 10 + 36.
    EXPECT_EQ(plain.get_stored_name_cell()->size(), std::string("/acc/docs/").size() + 36);

    Entry given = file("g", "g", docs);
    given.set_optional_text(TextCell::StoredName, "/acc/docs\\x.bin");
    // Only the forward slash separates here. The last one stands before "docs", so the backslash
    // remains part of the name.
    EXPECT_EQ(given.get_stored_name(), "docs\\x.bin");
    given.set_optional_text(TextCell::StoredName, "/acc/docs/y.bin");
    EXPECT_EQ(given.get_stored_name(), "y.bin");
    // Clearing the cell brings back the fallback to the entry's own name.
    given.clear_optional_text(TextCell::StoredName);
    EXPECT_EQ(given.get_stored_name(), "g");
}

TEST_F(EntryCore, ShadowIdIsTakenOnce) {
    Entry e = file("first", "f", *acc);
    e.ensure_shadow_id();
    e.set_attrib([&] {
        EntryAttr a = e.get_attr();
        a.id = "second";
        return a;
    }());
    // The id is already "second" by now, but the shadow id was filled by the first call and is not
    // overwritten.
    e.ensure_shadow_id();
    EXPECT_EQ(e.get_shadow_id(), "first");
}

TEST_F(EntryCore, TheRootStorageServesUnknownAccounts) {
    // Deliberately not registered. The entry falls back to the root storage, while a direct lookup
    // of the same name and user gives null.
    FakeProvider stranger(FakeProvider::Options{.api_name = "Stranger"});
    const Entry e = Entry::make(EntryAttr::make("1", "f", FileType::RegularFile), stranger);
    EXPECT_EQ(e.get_api(), get_base_fs_api());
    EXPECT_EQ(get_cloud_api("Stranger", "fake-user"), nullptr);
    // For the local storage the user is part of the match: "/" is found and "/elsewhere" is not.
    EXPECT_EQ(get_cloud_api("LocalFsAPI", "/")->api_user(), "/");
    EXPECT_EQ(get_cloud_api("LocalFsAPI", "/elsewhere"), nullptr);
    // The encrypted-folder storage answers its name whatever the user.
    EXPECT_EQ(get_cloud_api("CryptedAPI", "")->api_name(), "CryptedAPI");
    EXPECT_EQ(get_cloud_api("CryptedAPI", "someone")->api_name(), "CryptedAPI");
    // The root storage refuses removal, since the fallback above depends on it.
    EXPECT_FALSE(cloud_api_registry().remove("BaseFsApi", ""));
    EXPECT_EQ(get_base_fs_api()->api_name(), "BaseFsApi");
}

TEST_F(EntryCore, ReplacingARegisteredStorageKeepsItsDownloadSettings) {
    auto first = std::make_shared<FakeProvider>(FakeProvider::Options{.api_name = "Conf"});
    CloudAPIDownloaderConfig custom;
    custom.max_download_threads = 7;
    first->set_downloader_config(custom);
    ScopedRegistration registration(first, "/conf");
    auto replacement = std::make_shared<FakeProvider>(FakeProvider::Options{.api_name = "Conf"});
    // Before it is registered the replacement still has the default settings, so the 7 threads
    // seen at the end can only come from the insert.
    EXPECT_EQ(replacement->downloader_config(), CloudAPIDownloaderConfig{});
    // Same name and user as the first storage, so this replaces it, and the settings of the old
    // one are carried over to the new one.
    cloud_api_registry().insert(replacement, "/conf");
    EXPECT_EQ(get_cloud_api("Conf", "fake-user"), replacement);
    EXPECT_EQ(replacement->downloader_config(), custom);
}

TEST_F(EntryCore, LocalFilesReportTheirLengthOnDisk) {
    // Needs TAVRIN_HOME to be set, because a path cannot be built from the null pointer that
    // getenv returns otherwise.
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "sized.bin";
    // The stream is a temporary and closes at the end of the statement, so the five bytes are on
    // disk before the size is asked for.
    std::ofstream(path) << "12345";
    const auto local = storages::get_local_fs_api();
    const Entry e = Entry::make(EntryAttr::make(path.string(), "sized.bin", FileType::RegularFile),
                                *local);
    // The attributes were made without a size, so the 5 has to come from the disk.
    EXPECT_EQ(e.get_size(), 5u);
    const Entry gone = Entry::make(
        EntryAttr::make((path.parent_path() / "missing").string(), "m", FileType::RegularFile),
        *local);
    // A file that does not exist counts as empty; get_size reports no error.
    EXPECT_EQ(gone.get_size(), 0u);
}

TEST_F(EntryCore, TemporaryFilesKeepTheirShadowWeakly) {
    // Declared outside the block so that it can be checked after the strong handles inside it are
    // gone.
    WeakEntry watch;
    {
        auto e = std::make_shared<Entry>(file("c1", "cloud.bin", *acc));
        e->set_size(100);
        watch = WeakEntry(*e);
        ASSERT_TRUE(block_on(e->create_local_entry(3, 0x102, true)));
        const auto local = e->get_local_entry();
        ASSERT_TRUE(local);
        ASSERT_TRUE(local->shadow());
        // The temporary file points back at the entry it stands for, and the entry holds the file.
        // One of the two links has to be weak, or neither would be released.
        EXPECT_TRUE(local->shadow()->shares_state_with(*e));
        // The cloud size at the time of the call, 100, is noted as the size to download.
        EXPECT_EQ(e->get_download_size_cell(), 100u);
        // A second call keeps the file it has.
        ASSERT_TRUE(block_on(e->create_local_entry(4, 0x102, false)));
        EXPECT_EQ(e->get_local_entry(), local);
    }
    // No cycle keeps the entry alive once its holders are gone.
    EXPECT_TRUE(watch.expired());
}

TEST_F(EntryCore, PathIndexKeysCompareByComponent) {
    auto e = std::make_shared<Entry>(file("1", "f", *acc));
    PathIndex index;
    index_entry_path(index, "/acc/f", e);
    // Keys are compared part by part: the missing leading slash and the "." make no difference. A
    // backslash is no separator, so the lookup below finds nothing.
    EXPECT_EQ(index.find(VPath("acc/./f")), e);
    EXPECT_FALSE(index.find(VPath("\\acc\\f")).has_value());
    auto other = std::make_shared<Entry>(file("2", "f", *acc));
    // The doubled and the trailing slash give the same key as before, so this replaces the first
    // entry and the size stays at 1.
    index_entry_path(index, "/acc//f/", other);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.find(VPath("/acc/f")), other);
}

TEST_F(EntryCore, DebugTexts) {
    Entry e = Entry::make(
        EntryAttr::make("i\"d", "n", FileType::Directory, 1, 2, 3), *fake);
    // Pins the exact text, including the escaped quote in the id. Parent and local file appear as
    // flags, so printing an entry does not walk into others.
    EXPECT_EQ(e.debug_text(),
              "Entry { attrib: EntryAttr { id: \"i\\\"d\", name: \"n\", filetype: Directory, "
              "size: 0, create_time: 1, access_time: 2, write_time: 3 }, api: \"FakeCloud\", "
              "has_parent: false, has_local_entry: false }");
}

// ---- the directory cache's database ---------------------------------------------------

class EntryDatabase : public EntryCore {
protected:
    // The base fixture comes first, since the tests need acc and the registered fake. The folder
    // is named after the running test and emptied, so a database left by an earlier run cannot
    // interfere.
    void SetUp() override {
        EntryCore::SetUp();
        folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "dircache" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Taken before a test changes anything, so that TearDown can restore the settings as they
        // were.
        saved = get_system_settings();
    }
    void TearDown() override {
        // Directory cache and settings are shared by the whole process. Without detaching the
        // pool, later tests would go on using this test's database.
        dir_cache().attach_pool(nullptr);
        update_system_settings([&](SystemSettings& s) { s = saved; });
    }

    // Turns persistence on, attaches the pool and creates the tables with just the columns these
    // tests need. The returned connection is separate from the pool; tests use it to add rows and
    // to see what the code under test has written.
    DbConnection persist() {
        update_system_settings([&](SystemSettings& s) {
            s.dir_cache_persistence = true;
            s.dir_cache_persistence_location = folder;
        });
        // Comes after the settings change because the pool is opened at dir_cache_db_path(), and
        // the location has been set only now.
        attach_pool();
        auto db = DbConnection::open(dir_cache_db_path());
        // EXPECT and not ASSERT, because ASSERT contains a plain return and does not compile in a
        // function that returns a value.
        EXPECT_TRUE(db);
        EXPECT_TRUE(db->execute("CREATE TABLE files (id TEXT, parent_id INTEGER, name TEXT)"));
        EXPECT_TRUE(db->execute("CREATE TABLE cached_item (id INTEGER, path TEXT)"));
        return std::move(*db);
    }

    // Returns void so that ASSERT can be used. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void attach_pool() {
        auto pool = DbPool::open(dir_cache_db_path());
        ASSERT_TRUE(pool);
        dir_cache().attach_pool(std::move(*pool));
    }

    std::filesystem::path folder;
    SystemSettings saved;
};

TEST_F(EntryDatabase, SetIdWithoutPersistenceChangesOnlyMemory) {
    cloudapi::testing::enable_file_logging();
    const auto before = cloudapi::testing::logged_text();
    Entry e = file("old", "f", *acc);
    e.set_id("new");
    EXPECT_EQ(e.get_id(), "new");
    // The search starts where the log ended before the change, so older set_id messages do not
    // count.
    EXPECT_EQ(cloudapi::testing::logged_text().find("set_id:", before.size()), std::string::npos);
    auto path = get_entry_path_from_db("FakeCloud", "fake-user", false, "new");
    ASSERT_TRUE(path);
    // With no database attached the lookup succeeds and holds no path. That differs from an
    // attached database that lacks the id, which gives an error.
    EXPECT_EQ(*path, std::nullopt);
}

TEST_F(EntryDatabase, SetIdUpdatesTheStoredRowAndTheView) {
    DbConnection db = persist();
    ASSERT_TRUE(db.execute("INSERT INTO files VALUES ('old', 1, 'f')"));
    Entry e = file("old", "f", *acc);
    Entry view = file("v", "f-plain", *acc);
    e.set_decrypted_view(view);
    // One call has to change the entry, its view and the stored row. The row is found by the old
    // id, so that id must still be known when the update is sent.
    e.set_id("new");
    EXPECT_EQ(e.get_id(), "new");
    EXPECT_EQ(view.get_id(), "new");
    // Read through the test's own connection, so the update must already be visible outside the
    // pool.
    auto rows = db.query("SELECT id FROM files", {}, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().front(), DbValue(std::string("new")));
}

TEST_F(EntryDatabase, SetIdLogsADatabaseFailureAndKeepsTheChange) {
    cloudapi::testing::enable_file_logging();
    update_system_settings([&](SystemSettings& s) {
        s.dir_cache_persistence = true;
        s.dir_cache_persistence_location = folder;
    });
    // Called directly and not through persist(), which would create the tables and let the update
    // succeed.
    attach_pool();
    // No tables: the update fails.
    Entry e = file("old", "f", *acc);
    // The database error is logged and not passed on, so the caller sees the new id in memory even
    // though nothing was stored.
    e.set_id("new");
    EXPECT_EQ(e.get_id(), "new");
    EXPECT_NE(cloudapi::testing::logged_text().find("set_id: sqlite error"), std::string::npos);
}

TEST_F(EntryDatabase, PathsFromStoredIds) {
    DbConnection db = persist();
    // The second column refers to cached_item.id. Row 3 there has the path "/", so this entry
    // resolves to "/root", and 'abc' resolves through row 4 to "/115/docs" plus its name.
    ASSERT_TRUE(db.execute("INSERT INTO files VALUES ('{115-u1}0', 3, 'root')"));
    ASSERT_TRUE(db.execute("INSERT INTO files VALUES ('abc', 4, 'a.txt')"));
    ASSERT_TRUE(db.execute("INSERT INTO files VALUES ('orphan', 99, 'o')"));
    ASSERT_TRUE(db.execute("INSERT INTO cached_item VALUES (3, '/')"));
    ASSERT_TRUE(db.execute("INSERT INTO cached_item VALUES (4, '/115/docs')"));
    // The true argument makes the lookup use the qualified form, so "0" finds the row stored as
    // "{115-u1}0".
    const auto root_path = get_entry_path_from_db("115", "u1", true, "0");
    ASSERT_TRUE(root_path) << root_path.error().display();
    EXPECT_EQ(*root_path, std::optional<std::string>("/root"));
    const auto file_path = get_entry_path_from_db("115", "u1", false, "abc");
    ASSERT_TRUE(file_path) << file_path.error().display();
    EXPECT_EQ(*file_path, std::optional<std::string>("/115/docs/a.txt"));
    // Two ways to fail: "missing" has no row in files, and "orphan" has one whose parent 99 is not
    // in cached_item. Both come back as a database error, not as an empty path.
    for (const char* id : {"missing", "orphan"}) {
        auto path = get_entry_path_from_db("115", "u1", false, id);
        ASSERT_FALSE(path) << id;
        EXPECT_EQ(path.error().kind(), ErrorKind::SqliteError);
    }
}

}  // namespace
}  // namespace cloudapi
