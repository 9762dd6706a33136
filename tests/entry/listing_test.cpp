// Listing a folder: shown names, duplicates, locally written files from the
// path index and the takeover of their local state, encrypted names.
#include <gtest/gtest.h>

#include "vfs/entry/listing.hpp"
#include "vfs/entry/write.hpp"
#include "entry_test_support.hpp"
#include "cache/file_properties.hpp"
#include "kit/runtime.hpp"
#include "vfs/local_tmp_file.hpp"

namespace cloudapi {

using cloudapi::cache::file_properties;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::path_index;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::fetch_subfiles;
using cloudapi::vfs::entry::index_entry_path;

namespace {

using testing::EntryTest;
using testing::run;

// Each test builds storage children through the fake and, where local state matters, entries put
// in the path index, then runs fetch_subfiles on a folder and compares the names and entries that
// come back. The fixture's two helpers do the shared work: one lists a folder, the other makes a
// written file known to the index. Local files are tied to stored ones by a shadow id, so the
// tests vary that id and the presence of a local copy and look at which entry wins. The path index
// and the log text are read through free functions, and several tests check them after the
// listing. The last test goes through get_subfiles instead, where caching comes in.
std::vector<std::string> names_of(const std::vector<EntryPtr>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->get_name());
    return out;
}

class Listing : public EntryTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
    // result. A failed listing therefore yields an empty vector, and callers that index into the
    // result should check its size first.
    std::vector<EntryPtr> list(const Entry& folder) {
        auto listed = run(fetch_subfiles(folder));
        EXPECT_TRUE(listed) << listed.error().display();
        return listed ? *listed : std::vector<EntryPtr>{};
    }

    // A file written locally at /acc/<name> and kept in the path index.
    EntryPtr local_candidate(const std::string& name, std::optional<std::string> shadow_id,
                             bool with_file, std::string content) {
        // The id "local-<name>" differs from the id of the storage child, so a match with a stored
        // file can come only from the shadow id or the name.
        auto entry = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("local-" + name, name, FileType::RegularFile), *fake));
        entry->set_parent(*acc);
        // Without a shadow id the cell is left unset, which is a different case from an id that
        // matches no child.
        if (shadow_id) entry->set_optional_text(TextCell::ShadowId, *shadow_id);
        if (with_file) {
            // The local entry has to exist before entry_write, which puts the content into it.
            // With with_file false neither step runs, and the entry is indexed without a local
            // copy.
            EXPECT_TRUE(run(entry->create_local_entry(fh_table().next_fh(), 0x102, false)));
            auto written = run(entry_write(*entry, 0, testing::bytes_of(content), 0));
            EXPECT_TRUE(written);
        }
        index_entry_path(path_index(), "/acc/" + name, entry);
        return entry;
    }
};

// The number for a duplicate goes before the last extension, so archive.tar.gz becomes
// archive.tar(1).gz, while the leading dot of .profile does not count as one and gives
// .profile(1). With two report.pdf and a stored report(1).pdf, the first numbered form is taken as
// well, so report(1)(1).pdf is needed. It sorts first because "(" is a smaller byte than ".". "A"
// and "a" are different names and both stay.
TEST_F(Listing, ShownNamesAreWindowsCompatibleUniqueAndOrderedByBytes) {
    struct Case {
        std::vector<std::string> stored;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases{
        {{"b", "A", "a"}, {"A", "a", "b"}},
        {{"x.txt", "x.txt"}, {"x(1).txt", "x.txt"}},
        {{"report.pdf", "report.pdf", "report(1).pdf"}, {"report(1)(1).pdf", "report(1).pdf", "report.pdf"}},
        {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar(1).gz", "archive.tar.gz"}},
        {{".profile", ".profile", "README", "README"}, {".profile", ".profile(1)", "README", "README(1)"}},
        {{"a:b?.txt"}, {"a\uff1ab\uff1f.txt"}},
        // A name whose Windows-compatible form is empty is shown as stored,
        // never as "[empty]", which may be a file of its own.
        {{"notes. . .", " .", ". ", "[empty]"}, {" .", ". ", "[empty]", "notes"}},
        {{"line\nbreak"}, {"line break"}},
    };
    for (const auto& c : cases) {
        // Every case uses the same folder name, so the folder is deleted at the end of the pass.
        // ASSERT stops the test if that fails, since a leftover folder would disturb the next
        // case.
        const std::string folder = fake->add_folder(fake->root_id(), "case");
        for (const auto& name : c.stored) fake->add_file(folder, name);
        const auto entry = fake->entry_of(folder);
        entry->set_parent(*acc);
        const auto listed = list(*entry);
        EXPECT_EQ(names_of(listed), c.shown);
        ASSERT_TRUE(run(fake->delete_by_id(folder, true)));
    }
}

TEST_F(Listing, ARegularFileIsNotAFolderAndTheStorageIsNotAsked) {
    const auto file = fake->entry_of(fake->add_file(fake->root_id(), "b.txt"));
    file->set_parent(*acc);
    // Counted after the setup, so only a storage call made by the listing itself could change the
    // number compared below.
    const auto calls = fake->calls().size();
    auto listed = run(fetch_subfiles(*file));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::NotADirectory);
    EXPECT_EQ(listed.error().message(), "\"/acc/b.txt\" is not a directory");
    EXPECT_EQ(fake->calls().size(), calls);
}

// The injected error is compared as a whole with an equal one, so a listing that wrapped it or
// changed its kind or text would fail here.
TEST_F(Listing, AStorageErrorComesBackUnchanged) {
    fake->fail_on("get_subfiles", fake->root_id(), CoreError::cloud_api("FakeCloud", "u", "500", "down"));
    auto listed = run(fetch_subfiles(*acc));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), CoreError::cloud_api("FakeCloud", "u", "500", "down"));
}

TEST_F(Listing, AnEmptyFolderWithoutLocalFilesIsEmpty) {
    EXPECT_TRUE(list(*acc).empty());
}

// The local file has no shadow and no stored child shares its name, so it is simply added.
// "new.txt" sorts before "remote.txt", which makes listed[0] the local entry, and its size is the
// 5 bytes of "fresh".
TEST_F(Listing, LocallyWrittenFilesJoinTheListing) {
    fake->add_file(fake->root_id(), "remote.txt", "cloud");
    local_candidate("new.txt", std::nullopt, true, "fresh");
    const auto listed = list(*acc);
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"new.txt", "remote.txt"}));
    EXPECT_EQ(listed[0]->get_size(), 5u);
}

// The shadow id equals the id of the stored doc.txt, so the listing returns one entry with the
// cloud id and moves the local state onto it. Its size is then that of the local content, 17 bytes
// for "rewritten content", while the download size stays at the 10 bytes still stored.
TEST_F(Listing, TheCloudFileTakesOverTheLocalStateOfItsShadow) {
    const std::string doc = fake->add_file(fake->root_id(), "doc.txt", "0123456789");
    const auto local = local_candidate("doc.txt", doc, true, "rewritten content");
    // Given as a path here but expected back as "1234.txt": the entry that takes over keeps just
    // the last component.
    local->set_optional_text(TextCell::StoredName, "/acc/1234.txt");
    local->set_optional_text(TextCell::UploadInfo, "{\"part\":2}");

    const auto listed = list(*acc);
    ASSERT_EQ(listed.size(), 1u);
    const EntryPtr& cloud = listed[0];
    EXPECT_EQ(cloud->get_id(), doc);
    ASSERT_TRUE(cloud->get_local_entry());
    EXPECT_EQ(cloud->get_local_entry()->entry(), local->get_local_entry()->entry());
    // The local file's shadow must now be the listed entry itself, so that later changes to that
    // entry are seen through the local file too.
    EXPECT_TRUE(cloud->get_local_entry()->shadow()->shares_state_with(*cloud));
    EXPECT_EQ(cloud->get_size(), 17u);
    EXPECT_EQ(cloud->get_download_size(), 10u);
    EXPECT_EQ(cloud->get_shadow_id(), doc);
    EXPECT_EQ(cloud->get_stored_name_cell(), "1234.txt");
    EXPECT_EQ(cloud->get_upload_info_string(), "{\"part\":2}");
    // The index has to follow the takeover. If it still held the local candidate, a lookup by path
    // and the listing would give two different entries for one file.
    EXPECT_EQ(path_index().find(VPath("/acc/doc.txt")), cloud);
}

// A file written over its stored object in this run already is that
// object's entry (its id): the listing shows that entry, and no second one
// shares its local copy. A rename or move in progress changes the one the
// path index keeps, and the copy goes with that entry's upload.
TEST_F(Listing, TheTreesOwnEntryOfAStoredFileStaysItsOnlyEntry) {
    const std::string doc = fake->add_file(fake->root_id(), "doc.txt", "0123456789");
    // Copied from the stored object's entry, so its own id and its shadow id are the same. That
    // sets it apart from the candidates made by local_candidate, which have an id of their own.
    const auto local = std::make_shared<Entry>(*fake->entry_of(doc));
    local->set_parent(*acc);
    local->set_optional_text(TextCell::ShadowId, doc);
    ASSERT_TRUE(run(local->create_local_entry(fh_table().next_fh(), 0x102, false)));
    ASSERT_TRUE(run(entry_write(*local, 0, testing::bytes_of("rewritten content"), 0)));
    index_entry_path(path_index(), "/acc/doc.txt", local);

    const auto listed = list(*acc);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(path_index().find(VPath("/acc/doc.txt")), local);
    // A copy of an Entry shares its state, so an id set through the copy shows in each entry that
    // belongs to the same file. The check would fail for a listed entry that merely carries equal
    // values.
    Entry moved = *local;
    moved.set_id("moved-id");
    EXPECT_EQ(listed[0]->get_id(), "moved-id") << "the listing made a second entry of the file";
}

TEST_F(Listing, LocalFilesThatCannotBeMatchedAreListedOrLoggedAsTheCaseNeeds) {
    struct Case {
        std::string name;
        std::optional<std::string> shadow;  // "cloud" stands for the storage child's id
        bool with_file;
        bool local_listed;
        std::string log;
    };
    // In the first two cases no stored child can be matched by id, so the local entry is listed
    // under the name. In the third the id matches but there is no local copy to take over, so the
    // cloud entry is listed. The index keeps the local entry in all three.
    const std::vector<Case> cases{
        {"noshadow.txt", std::nullopt, true, true,
         "load temp files error, \"/acc/noshadow.txt\" found in remote files but no shadow id"},
        {"other.txt", "gone-id", true, true,
         "local temp files error, temp file \"/acc/other.txt\"'s shadow id gone-id not found in remote files"},
        {"nofile.txt", "cloud", false, false,
         "local temp files error, shadowid found but local_file_entry not found"},
    };
    for (const auto& c : cases) {
        const std::string id = fake->add_file(fake->root_id(), c.name, "cloud");
        const auto shadow = c.shadow == "cloud" ? std::optional(id) : c.shadow;
        const auto local = local_candidate(c.name, shadow, c.with_file, "local");
        const auto listed = list(*acc);
        // Looked up by name because the root is not emptied between cases and the listing grows
        // with each one.
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const EntryPtr& e) { return e->get_name() == c.name; });
        ASSERT_NE(it, listed.end()) << c.name;
        EXPECT_EQ(*it == local, c.local_listed) << c.name;
        EXPECT_EQ(path_index().find(VPath("/acc/" + c.name)), local) << c.name;
        EXPECT_NE(testing::logged_text().find(c.log), std::string::npos) << c.name;
    }
}

TEST_F(Listing, EncryptedNamesStayEncryptedWithoutAWorkingPassword) {
    fake->add_file(fake->root_id(), "secret.tvcrypto", std::string(100, 'x'));
    fake->add_file(fake->root_id(), "remembered.tvcrypto");
    fake->add_file(fake->root_id(), "upper.TVCRYPTO");
    fake->add_file(fake->root_id(), ".tvcrypto");
    block_on(file_properties().set_file_property(VPath("/acc/remembered.tvcrypto"), "pw", false));
    const auto listed = list(*acc);
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{".tvcrypto", "remembered.tvcrypto",
                                                          "secret.tvcrypto", "upper.TVCRYPTO"}));
    const std::string log = testing::logged_text();
    EXPECT_NE(log.find("password not found for /acc/secret.tvcrypto in fetch_subfiles of entry"),
              std::string::npos);
    EXPECT_NE(log.find("failed to decrypt /acc/remembered.tvcrypto in entry::fetch_subfiles"),
              std::string::npos);
    // The suffix is matched by case. The text searched for would fit both messages above, so its
    // absence shows that neither was logged for this name.
    EXPECT_EQ(log.find("upper.TVCRYPTO in"), std::string::npos);
    // The property is removed again because it is kept outside the fixture. The checks above are
    // EXPECTs, so a failed one does not skip this step.
    block_on(file_properties().set_file_property(VPath("/acc/remembered.tvcrypto"), std::nullopt, false));
}

TEST_F(Listing, TheFileSystemListingCachesEntriesUntilRefreshed) {
    fake->add_file(fake->root_id(), "a.txt");
    auto first = run(get_subfiles(*get_file_system(), std::nullopt, "/acc", false, false, false));
    ASSERT_TRUE(first);
    fake->add_file(fake->root_id(), "b.txt");
    auto cached = run(get_subfiles(*get_file_system(), std::nullopt, "/acc", false, false, false));
    ASSERT_TRUE(cached);
    EXPECT_EQ(names_of(*cached), std::vector<std::string>{"a.txt"});
    // Compares pointers, not names: the cached listing hands out the same entry objects, so state
    // held by an entry survives a second listing.
    EXPECT_EQ((*cached)[0], (*first)[0]);
    EXPECT_TRUE((*cached)[0]->get_parent()->shares_state_with(*acc));
    // The fourth argument asks for a refresh. Without it, b.txt, added straight to the storage,
    // stays unseen.
    auto fresh = run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(names_of(*fresh), (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace cloudapi
