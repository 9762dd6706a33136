// The root storage: what it remembers and lists, the space of the accounts
// below it, and its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "vfs/provider/apisearch.hpp"
#include "vfs/provider/base_fs_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::fail;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::notify_provider_of_entry;
using cloudapi::vfs::provider::BaseFsApi;
using cloudapi::vfs::provider::SearchFolderAPI;
using cloudapi::vfs::provider::SpaceInfo;
using cloudapi::vfs::provider::get_base_fs_api;

namespace {

using cloudapi::testing::FakeProvider;
using cloudapi::testing::ScopedRegistration;

// A root storage of its own with its root entry, as the file system makes it.
class RootStorage : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_shared<Entry>(Entry::new_root());
        // The root goes in first, because listing a folder this storage was not told about fails,
        // as ListingAnUnknownFolderFails shows.
        ASSERT_TRUE(api.on_entry_created(root));
    }

    // A folder below `parent`, handed to this storage as the file system does.
    EntryPtr add_folder(const Entry& parent, const std::string& name) {
        auto folder = std::make_shared<Entry>(
            Entry::make(EntryAttr::make(std::nullopt, name, FileType::Directory), fake));
        // The parent must be set before the storage gets the entry: listings and removals go by
        // the entry's path, which comes from its parent.
        folder->set_parent(parent);
        EXPECT_TRUE(api.on_entry_created(folder));
        return folder;
    }

    // Returns the names in listing order. A failed listing is recorded as a test failure and gives
    // an empty list, so a comparison with Names{} alone would not reveal it. The error text is
    // evaluated only when the check fails.
    std::vector<std::string> listed(const Entry& folder) {
        auto children = block_on(api.get_subfiles(folder));
        EXPECT_TRUE(children) << children.error().display();
        std::vector<std::string> names;
        if (children) {
            for (const auto& c : *children) names.push_back(c->get_name());
        }
        return names;
    }

    // A storage belonging to this test alone, unlike the shared one from get_base_fs_api() that
    // the space tests use.
    BaseFsApi api;
    FakeProvider fake;
    EntryPtr root;
};

using Names = std::vector<std::string>;

TEST_F(RootStorage, ListsAccountFoldersInTheOrderOfCreation) {
    EXPECT_EQ(listed(*root), Names{});
    add_folder(*root, "a");
    add_folder(*root, "b");
    EXPECT_EQ(listed(*root), (Names{"a", "b"}));
    api.on_entry_removed("/a");
    EXPECT_EQ(listed(*root), Names{"b"});
    // A folder added again goes to the end; its former place before "b" is not remembered.
    add_folder(*root, "a");
    EXPECT_EQ(listed(*root), (Names{"b", "a"}));
}

TEST_F(RootStorage, DuplicatesAreKeptAndRemovedTogether) {
    const auto a = add_folder(*root, "a");
    // add_folder has already handed this entry over once, so the storage now holds the same entry
    // twice and lists it twice.
    ASSERT_TRUE(api.on_entry_created(a));
    EXPECT_EQ(listed(*root), (Names{"a", "a"}));
    // One removal by path drops every entry with that path, not just the first match.
    api.on_entry_removed("/a");
    EXPECT_EQ(listed(*root), Names{});
}

TEST_F(RootStorage, RemovalComparesPathsComponentByComponent) {
    add_folder(*root, "a");
    add_folder(*root, "b");
    // Removing an unknown path changes nothing, which TreeSpace::TearDown relies on.
    api.on_entry_removed("/nope");
    EXPECT_EQ(listed(*root), (Names{"a", "b"}));
    api.on_entry_removed("\\a\\");
    EXPECT_EQ(listed(*root), (Names{"a", "b"}));
    // Trailing and doubled slashes add no component: "/a/" matches /a, and "//b" below matches /b.
    api.on_entry_removed("/a/");
    EXPECT_EQ(listed(*root), Names{"b"});
    api.on_entry_removed("//b");
    EXPECT_EQ(listed(*root), Names{});
}

TEST_F(RootStorage, ListsOnlyDirectChildren) {
    const auto a = add_folder(*root, "a");
    // Lies at /a/deep. The storage remembers it beside the others, yet it may show up only when /a
    // itself is listed.
    add_folder(*a, "deep");
    add_folder(*root, "b");
    EXPECT_EQ(listed(*root), (Names{"a", "b"}));
    EXPECT_EQ(listed(*a), Names{"deep"});
}

TEST_F(RootStorage, ListingAnUnknownFolderFails) {
    // Made by hand and not passed to on_entry_created, so having the root as parent is not enough
    // to make it known.
    auto x = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("unknown-id", "x", FileType::Directory), fake));
    x->set_parent(*root);
    auto children = block_on(api.get_subfiles(*x));
    ASSERT_FALSE(children);
    // The message names the path /x, not the entry's id.
    EXPECT_EQ(children.error(),
              CoreError(ErrorKind::NotFound, "get_subfiles of /x, path not found"));
}

TEST_F(RootStorage, SearchFolderAtTheRootIsListedInCreationOrder) {
    add_folder(*root, "a");
    SearchFolderAPI search;
    // This entry belongs to the search provider, yet the root lists it by creation order among the
    // account folders.
    auto folder = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("/q", "[Search]q", FileType::Directory), search));
    folder->set_parent(*root);
    ASSERT_TRUE(api.on_entry_created(folder));
    add_folder(*root, "b");
    EXPECT_EQ(listed(*root), (Names{"a", "[Search]q", "b"}));
    // The root has no search of its own.
    auto results = block_on(search.get_subfiles(*folder));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), CoreError(ErrorKind::Unsupported, "search is not supported"));
    // The failed search leaves the folder in place and the order unchanged.
    EXPECT_EQ(listed(*root), (Names{"a", "[Search]q", "b"}));
}

TEST_F(RootStorage, CopiesShareTheRememberedEntries) {
    // Cloned before the folder is added, so finding "a" through the copy shows a shared store and
    // not a snapshot.
    const auto copy = api.clone_box();
    add_folder(*root, "a");
    auto children = block_on(copy->get_subfiles(*root));
    ASSERT_TRUE(children);
    // Stops the test before front() could be called on an empty list.
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->front()->get_name(), "a");
    EXPECT_TRUE(api.debug_text().starts_with("BaseFsApi { files: [Entry { attrib: EntryAttr"));
}

TEST_F(RootStorage, RefusesEveryChange) {
    const auto a = add_folder(*root, "a");
    struct Case {
        const char* what;
        VoidResult result;
        CoreError expected;
    };
    // Drops the value type of a result so that calls returning different types fit one table. A
    // success becomes an empty success, which the loop then reports as a failure.
    const auto error_of = [](auto result) -> VoidResult {
        if (result) return {};
        return std::unexpected(result.error());
    };
    // The operations run while this table is built; the loop below only compares stored results.
    // delete_entries gets /a and the root, and its expected message names the first of them, /a.
    const std::vector<Case> cases = {
        {"create_folder", error_of(block_on(api.create_folder(*a, "x"))),
         CoreError(ErrorKind::Unsupported, "create_folder is not supported")},
        {"delete_entry", block_on(api.delete_entry(*a, true)),
         CoreError(ErrorKind::Unsupported, "delete operation under /a is not supported")},
        {"delete_entries", block_on(api.delete_entries({*a, *root}, true)),
         CoreError(ErrorKind::Unsupported, "delete operation under /a is not supported")},
        {"delete_by_id", block_on(api.delete_by_id("abc", true)),
         CoreError(ErrorKind::Unsupported, "delete abc by id is not supported")},
        {"rename_entry", block_on(api.rename_entry(*a, "b", cloudapi::vfs::provider::NameTaken::MustBeFree)),
         CoreError(ErrorKind::Unsupported, "rename operation of /a is not supported")},
        {"move_entry", block_on(api.move_entry(*a, *root, (*a).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)),
         CoreError(ErrorKind::Unsupported, "move file not supported")},
        {"get_download_url", error_of(block_on(api.get_download_url(*a))),
         CoreError(ErrorKind::Unsupported, "get_download_url is not supported for /a")},
        {"create_file", error_of(block_on(api.create_file(*root, "f", 1, 0x102, true))),
         CoreError(ErrorKind::PermissionDenied, "unable to create file here")},
        {"search", error_of(block_on(api.search(*root, "x"))),
         CoreError(ErrorKind::Unsupported, "search is not supported")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.expected);
    }
    // None of the refused calls may have left a trace: "a" is neither renamed, moved nor deleted,
    // and no "x" or "f" has appeared.
    EXPECT_EQ(listed(*root), Names{"a"});
}

TEST_F(RootStorage, Identity) {
    EXPECT_EQ(api.api_name(), "BaseFsApi");
    EXPECT_EQ(api.api_user(), "");
    EXPECT_EQ(api.user_name(), "");
    EXPECT_EQ(api.root_id(), "QUILMAR_ROOT");
    EXPECT_EQ(api.storage_kind(), 3);
    EXPECT_EQ(api.hash_kind(), 3);
    EXPECT_FALSE(api.is_cloud_account());
    EXPECT_TRUE(api.skip_account_sync());
    EXPECT_TRUE(api.bypass_dir_cache());
    // Joined with ||, so a single flag that turns true fails the check.
    EXPECT_FALSE(api.is_local() || api.is_search() || api.supports_copy() ||
                 api.supports_login_reload() || api.supports_search());
    EXPECT_TRUE(block_on(api.is_login_valid()));
    // Both the name and the user must match; the next two checks change one of them at a time.
    EXPECT_TRUE(api.is_same_api("BaseFsApi", ""));
    EXPECT_FALSE(api.is_same_api("BaseFsApi", "x"));
    EXPECT_FALSE(api.is_same_api("SearchAPI", ""));
    auto saved = api.save_to_messagepack();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), CoreError(ErrorKind::Unsupported, "not supported"));
}

TEST(RootStorageFallback, EntriesOfRemovedAccountsAreServedByTheRoot) {
    auto fake = std::make_shared<FakeProvider>(FakeProvider::Options{.api_name = "Gone"});
    Entry entry = Entry::make(EntryAttr::make("1", "f", FileType::RegularFile), *fake);
    {
        // The account is registered only within this block, while the entry itself lives on past
        // it.
        ScopedRegistration registered(fake, "/gone");
        EXPECT_EQ(entry.get_api()->api_name(), "Gone");
    }
    // The provider is looked up at the time of the call, so the same entry that answered "Gone" a
    // moment ago now gets the shared root storage.
    EXPECT_EQ(entry.get_api(), get_base_fs_api());
    // The fallback refuses the deletion, as the root storage does for its own entries.
    EXPECT_FALSE(block_on(entry.get_api()->delete_entry(entry, false)));
}

// ---- space of the tree ------------------------------------------------------------

// Accounts mounted directly below the file system's root for one test.
class TreeSpace : public ::testing::Test {
protected:
    void TearDown() override {
        // The root storage is shared by the whole process, so entries left here would be added to
        // the sums of later tests. A name that the test itself has already removed does no harm.
        for (const auto& name : mounted) get_base_fs_api()->on_entry_removed("/" + name);
        registrations.clear();
    }

    // Registers a fake account and then puts its folder below the root. The script pairs the
    // answer to a space query with the delay before it; the caller may keep the returned provider
    // to make further entries.
    std::shared_ptr<FakeProvider> mount(const std::string& name, FakeProvider::SpaceScript script) {
        auto fake = std::make_shared<FakeProvider>(FakeProvider::Options{.api_name = name});
        fake->set_space_script(std::move(script));
        registrations.push_back(std::make_unique<ScopedRegistration>(fake, "/" + name));
        mount_entry(name, Entry::new_with_qualified_id(
                              EntryAttr::make(fake->root_id(), name, FileType::Directory), *fake));
        return fake;
    }

    // Takes the route of the file system itself: the parent's provider is told about the new
    // entry. It serves for entries that are not account folders as well.
    void mount_entry(const std::string& name, Entry entry) {
        const auto root = get_file_system()->root;
        auto folder = std::make_shared<Entry>(std::move(entry));
        folder->set_parent(*root);
        // A failed ASSERT leaves only this helper, so the name is remembered just when the root
        // accepted the entry, while the calling test goes on.
        ASSERT_TRUE(notify_provider_of_entry(*root, folder));
        mounted.push_back(name);
    }

    std::vector<std::string> mounted;
    std::vector<std::unique_ptr<ScopedRegistration>> registrations;
};

TEST_F(TreeSpace, SumsThePositiveFiguresOfTheAccountsThatAnswerInTime) {
    using std::chrono::milliseconds;
    ManualClock manual;
    // Puts the manual clock in force before the query starts, so its delays and time limit move
    // only when the test advances the clock.
    ScopedClock scoped(manual);
    // Wraps to 2 to the power of 64 minus 7. Added as it stands, it would pull the second sum down
    // to 43.
    const std::uint64_t negative = static_cast<std::uint64_t>(-7);
    mount("acc_a", {SpaceInfo{100, 40, 60}, milliseconds(0)});
    mount("acc_b", {SpaceInfo{50, 10, 40}, milliseconds(0)});
    mount("acc_slow", {SpaceInfo{1000, 1000, 1000}, milliseconds(2000)});
    mount("acc_silent", {SpaceInfo{1000, 1000, 1000}, std::nullopt});
    mount("acc_failing", {fail(ErrorKind::GeneralFailure, "down"), milliseconds(0)});
    mount("acc_odd", {SpaceInfo{0, negative, 5}, milliseconds(0)});
    // Neither a search folder nor a file of an account is asked.
    SearchFolderAPI search;
    mount_entry("[Search]x",
                Entry::make(EntryAttr::make("/x", "[Search]x", FileType::Directory), search));
    // The account is mounted to get a registered provider for loose.txt. Each of its figures is
    // 1048576, so a mistaken query would show plainly in the sum.
    auto file_owner = mount("acc_file_owner", {SpaceInfo{1u << 20, 1u << 20, 1u << 20}, milliseconds(0)});
    mount_entry("loose.txt", Entry::make(EntryAttr::make("9", "loose.txt", FileType::RegularFile),
                                         *file_owner));
    // Takes the account's own folder away again, so that only its file is left below the root.
    get_base_fs_api()->on_entry_removed("/acc_file_owner");

    // The query blocks on the manual clock, so it needs its own thread while this one advances the
    // time.
    auto answer = std::async(std::launch::async, [] {
        return block_on(get_base_fs_api()->get_space_info(*get_file_system()->root));
    });
    // The slow and the silent account and the 1.5 s limit sleep on the clock.
    while (manual.sleepers() < 3) std::this_thread::yield();
    // Past the 1500 ms limit but short of the 2000 ms at which the slow account would answer.
    manual.advance(milliseconds(1600));
    const auto space = answer.get();
    ASSERT_TRUE(space) << space.error().display();
    // First figure 100 + 50 + 0 = 150, second 40 + 10 = 50 with the negative one left out, third
    // 60 + 40 + 5 = 105. An account with one odd figure still contributes its others, and the
    // failing account adds nothing without failing the query.
    EXPECT_EQ(*space, (SpaceInfo{150, 50, 105}));
    // Let the late accounts finish; their answers are dropped.
    manual.advance(std::chrono::hours(24 * 366));
}

// An empty root is a success with zeros, not an error. This holds only because TearDown clears the
// shared root after each test.
TEST_F(TreeSpace, NoAccountsGiveZeros) {
    auto space = block_on(get_base_fs_api()->get_space_info(*get_file_system()->root));
    ASSERT_TRUE(space);
    EXPECT_EQ(*space, SpaceInfo{});
}

TEST_F(TreeSpace, AFailedListingFailsTheQuery) {
    FakeProvider fake;
    Entry nowhere = Entry::make(EntryAttr::make("1", "nowhere", FileType::Directory), fake);
    // Has a parent but was not handed to the root storage, so listing it fails. Unlike the failure
    // of a single account, that error is passed on to the caller.
    nowhere.set_parent(*get_file_system()->root);
    auto space = block_on(get_base_fs_api()->get_space_info(nowhere));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace cloudapi
