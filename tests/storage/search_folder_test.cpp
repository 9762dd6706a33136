// The search-folder storage: a listing runs the query through the searched
// folder's storage.
#include <gtest/gtest.h>

#include "vfs/provider/apisearch.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::SearchFolderAPI;
using cloudapi::vfs::provider::get_cloud_api;
using cloudapi::vfs::provider::search_query_of;

namespace {

using cloudapi::testing::FakeProvider;
using cloudapi::testing::ScopedRegistration;

// A prefix counts only in this exact spelling and only at the very start, and it is taken off
// again and again until none is left.
TEST(SearchQuery, LeadingPrefixesAreStripped) {
    struct Case {
        std::string_view name;
        std::string_view query;
    };
    // In the last row stripping stops at "a", so the second [Search] stays part of the query.
    // Spaces around the query are kept, and a name that is nothing but prefixes gives an empty
    // query.
    for (const auto& c : std::vector<Case>{{"[Search]invoice", "invoice"},
                                           {"[Search][Search]x", "x"},
                                           {"[Search]", ""},
                                           {"[Search][Search]", ""},
                                           {"x[Search]", "x[Search]"},
                                           {"[Search] spaced ", " spaced "},
                                           {"[search]x", "[search]x"},
                                           {"[Search]a[Search]b", "a[Search]b"}}) {
        EXPECT_EQ(search_query_of(c.name), c.query) << c.name;
    }
}

// Each test gets a fresh fake account whose folder "docs" holds three files and a subfolder with a
// fourth, plus a search storage of its own.
class SearchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        docs_id = fake->add_folder(fake->root_id(), "docs");
        for (const char* name : {"invoice-1.pdf", "notes.txt", "invoice-2.pdf"}) {
            fake->add_file(docs_id, name, "x");
        }
        // This file lies one level below "docs", so it turns up only when the search goes down
        // into subfolders.
        fake->add_file(fake->add_folder(docs_id, "old"), "invoice-0.pdf", "x");
        docs = fake->entry_of(docs_id);
    }

    // A search folder named `name` below `parent`.
    Entry search_folder(const Entry& parent, const std::string& name) {
        // The entry belongs to the search storage, and set_parent() then links the folder whose
        // storage is to run the query. Without that link a listing ends in NotFound.
        Entry folder = Entry::make(
            EntryAttr::make(parent.get_path() + name, name, FileType::Directory), search);
        folder.set_parent(parent);
        return folder;
    }

    std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
    // Declared after `fake`, from which it is built, and so destroyed before it: the registry
    // entry goes while the fixture still holds the storage.
    ScopedRegistration registered{fake, "/acc"};
    SearchFolderAPI search;
    std::string docs_id;
    EntryPtr docs;
};

TEST_F(SearchFolder, ListingSearchesTheParentFolderWithTheQuery) {
    auto results = block_on(search.get_subfiles(search_folder(*docs, "[Search]invoice")));
    ASSERT_TRUE(results) << results.error().display();
    std::vector<std::string> names;
    for (const auto& e : *results) {
        names.push_back(e->get_name());
        // The results are entries of the parent's storage, not of the search storage, so later
        // work on them goes to the account itself.
        EXPECT_EQ(e->api_name(), "FakeCloud");
    }
    // The order is the one the storage found them in, with the subfolder's file last; sorting by
    // name would put invoice-0.pdf first.
    EXPECT_EQ(names, (std::vector<std::string>{"invoice-1.pdf", "invoice-2.pdf", "invoice-0.pdf"}));
    // This is the whole list of calls: one search, with the parent's id and the query without its
    // prefix.
    EXPECT_EQ(fake->calls(), std::vector<std::string>{"search " + docs_id + " invoice"});
}

TEST_F(SearchFolder, SearchErrorsPassUnchanged) {
    const CoreError down(ErrorKind::GeneralFailure, "service down");
    // The key is made of the parent's id and the stripped query, the same text a recorded search
    // call carries after the word "search".
    fake->fail_on("search", docs_id + " q", down);
    auto results = block_on(search.get_subfiles(search_folder(*docs, "[Search]q")));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), down);
}

TEST_F(SearchFolder, FolderWithoutParentIsNotFound) {
    // Made directly rather than with search_folder(), so no parent is ever set.
    const Entry orphan =
        Entry::make(EntryAttr::make("x", "[Search]x", FileType::Directory), search);
    auto results = block_on(search.get_subfiles(orphan));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), CoreError(ErrorKind::NotFound, "entry not found"));
}

TEST_F(SearchFolder, BelowAnotherSearchFolderThereIsNoSearch) {
    const Entry outer = search_folder(*docs, "[Search]a");
    // The inner folder's parent belongs to the search storage, which cannot run a query itself, so
    // the error is Unsupported and not NotFound.
    auto results = block_on(search.get_subfiles(search_folder(outer, "[Search]b")));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error(), CoreError(ErrorKind::Unsupported, "search is not supported"));
}

TEST_F(SearchFolder, DeletingTouchesNoAccount) {
    const Entry folder = search_folder(*docs, "[Search]invoice");
    EXPECT_TRUE(block_on(search.delete_entry(folder, true)));
    // The list mixes a search folder with a real folder of the account; both are answered with
    // success and the real one stays.
    EXPECT_TRUE(block_on(search.delete_entries({folder, *docs}, true)));
    EXPECT_TRUE(block_on(search.delete_by_id(docs_id, true)));
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(fake->item(docs_id));
}

TEST_F(SearchFolder, Identity) {
    EXPECT_EQ(search.api_name(), "SearchAPI");
    EXPECT_EQ(search.api_user(), "");
    EXPECT_EQ(search.root_id(), "");
    EXPECT_EQ(search.storage_kind(), 3);
    EXPECT_TRUE(search.is_search());
    EXPECT_TRUE(search.bypass_dir_cache());
    EXPECT_TRUE(search.skip_account_sync());
    EXPECT_FALSE(search.is_cloud_account());
    // The user is part of the comparison: the storage's own user is empty, so "u" does not match.
    EXPECT_TRUE(search.is_same_api("SearchAPI", ""));
    EXPECT_FALSE(search.is_same_api("SearchAPI", "u"));
    EXPECT_EQ(search.debug_text(), "SearchFolderAPI");
    auto space = block_on(search.get_space_info(*docs));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error(), CoreError(ErrorKind::Unsupported, "not supported"));
    // Entries of the search storage find it whatever their account user.
    EXPECT_EQ(get_cloud_api("SearchAPI", "anyone")->api_name(), "SearchAPI");
}

}  // namespace
}  // namespace cloudapi
