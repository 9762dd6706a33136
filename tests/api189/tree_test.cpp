// Listings, searches, download links and the folder and file operations of
// the personal and the family space, against the fake's tree.
#include <gtest/gtest.h>

#include <algorithm>

#include "account_fixture.hpp"
#include "storages/api189/signing.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::HashKind;

namespace {

// Runs the account's tree operations against the fake and checks both sides: the entries or errors
// returned, and the requests, nodes and batch tasks the fake recorded. The space is encoded in the
// id: a plain id is personal, "id_42" lies in family 42, and "_42" is the root of that family.
// Some tests replace a route with a fixed reply to reach paging, parsing and failure cases that
// the fake's own tree does not give. Checks that bad_requests() is zero confirm that the fake
// accepted what was sent.
class Cloud189Tree : public Cloud189Account {
protected:
    std::vector<std::string> names(const vfs::provider::EntryList& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e->get_name());
        return out;
    }
    std::vector<std::string> ids(const vfs::provider::EntryList& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e->get_id());
        return out;
    }
};

TEST_F(Cloud189Tree, RootListsFoldersFilesThenFamilySpaces) {
    const auto docs = fake_.add("-11", "Docs & <Notes>", true);
    const auto file = fake_.add("-11", "a.txt", false, std::nullopt, "hello");
    auto listed = block_on(api_->get_subfiles(*root()));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Docs & <Notes>", "a.txt", "家庭共享(Home)"}));
    // The family space comes last, and its id "_42" is an empty folder id, an underscore and the
    // family id.
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{docs, file, "_42"}));
    EXPECT_TRUE((*listed)[0]->is_dir());
    EXPECT_EQ((*listed)[1]->get_size(), 5u);
    // The MD5 of "hello" in upper case; the upload tests expect upper case too.
    EXPECT_EQ((*listed)[1]->get_hash(HashKind::Md5), "5D41402ABC4B2A76B9719D911017C592");
    EXPECT_EQ((*listed)[1]->get_attr().write_time, filetime_from_unix_seconds(1714521600));
    EXPECT_EQ(fake_.bad_requests(), 0);
    ASSERT_EQ(fake_.signed_requests("/family/manage/getFamilyList.action").size(), 1u);
    EXPECT_TRUE(fake_.signed_requests("/family/manage/getFamilyList.action")[0].family_session);

    // Without a family session the personal listing still comes.
    auto personal_only = fake_.account(false);
    // The two personal entries remain and the family space is left out, so a missing family
    // session does not fail the root listing.
    auto alone = block_on(personal_only->get_subfiles(*root()));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 2u);
}

TEST_F(Cloud189Tree, FamilySpaceEntriesCarryTheFamilyId) {
    const auto folder = fake_.add("", "Photos", true, "42");
    fake_.add(folder, "cat.jpg", false, "42", "meow");
    // Splitting "_42" gives folder "" and family "42", the two values checked in the query below.
    // The empty folder id must still be sent as a parameter.
    auto space = block_on(api_->get_subfiles(*entry("_42", "家庭共享(Home)")));
    ASSERT_TRUE(space) << space.error().display();
    // The fake knows the bare folder id; the suffix is added to the listed entry so that later
    // calls on it find their way back to family 42.
    EXPECT_EQ(ids(*space), (std::vector<std::string>{folder + "_42"}));
    const auto call = fake_.signed_requests("/family/file/listFiles.action").back();
    EXPECT_TRUE(call.family_session);
    EXPECT_EQ(call.request.query_value("folderId"), "");
    EXPECT_EQ(call.request.query_value("familyId"), "42");
    EXPECT_EQ(call.request.query_value("orderBy"), "1");
    EXPECT_EQ(call.request.query_value("descending"), "false");

    auto inside = block_on(api_->get_subfiles(*(*space)[0]));
    ASSERT_TRUE(inside);
    ASSERT_EQ(inside->size(), 1u);
    EXPECT_EQ((*inside)[0]->get_name(), "cat.jpg");
    EXPECT_TRUE((*inside)[0]->get_id().ends_with("_42"));

    // A search inside the family space: no familyId, family session.
    auto found = block_on(api_->search(*(*space)[0], "cat"));
    ASSERT_TRUE(found);
    EXPECT_EQ(ids(*found), ids(*inside));
    const auto search = fake_.signed_requests("/searchFiles.action").back();
    EXPECT_TRUE(search.family_session);
    EXPECT_FALSE(search.request.query_value("familyId"));
    EXPECT_EQ(search.request.query_value("recursive"), "1");
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Tree, PagesAreCountedAndDuplicatesKeptOnce) {
    // A service whose pages are shorter than asked and repeat an entry.
    std::vector<std::string> pages_asked;
    // The handler keeps references to pages_asked, so the vector has to outlive the calls that
    // reach this route.
    fake_.server().on("GET", "/listFiles.action", [&](const FakeRequest& r) {
        const std::string page = r.query_value("pageNum").value_or("");
        pages_asked.push_back(page);
        std::string items;
        // Page 1 gives ids 1 and 2, page 2 gives 2 and 3, and later pages are empty. The announced
        // count of 5 is never reached, so counting alone could not end the loop.
        if (page == "1") items = "<folder><id>1</id><name>one</name></folder><file><id>2</id><name>two</name><size>1</size><md5>x</md5><icon><mediumUrl>m</mediumUrl><max600>big</max600></icon></file>";
        if (page == "2") items = "<file><id>2</id><name>two</name><size>1</size><md5>x</md5></file><file><id>3</id><name>three</name><size>1</size><md5>y</md5><icon><mediumUrl>m3</mediumUrl></icon></file>";
        return FakeResponse::text(200, "<r><lastRev>1</lastRev><fileList><count>5</count>" + items + "</fileList></r>");
    });
    auto folder = entry("77", "f");
    auto listed = block_on(api_->get_subfiles(*folder));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(pages_asked, (std::vector<std::string>{"1", "2", "3"})) << "an empty page ends the listing";
    // Entry 2 has a thumbnail only on page 1, so "big" shows that the first copy is the one kept,
    // and that max600 wins over mediumUrl. Entry 3 has just mediumUrl and falls back to it.
    EXPECT_EQ((*listed)[1]->get_thumbnail_url(), "big");
    EXPECT_EQ((*listed)[2]->get_thumbnail_url(), "m3");
    EXPECT_FALSE((*listed)[0]->get_thumbnail_url());
}

TEST_F(Cloud189Tree, ListingFailures) {
    int calls = 0;
    fake_.server().on("GET", "/listFiles.action", [&](const FakeRequest&) {
        ++calls;
        // A count of 300 with one folder delivered forces a request for a second page, which then
        // fails. The call must return that error and not the one entry it already has.
        if (calls == 1) return FakeResponse::text(200, "<r><lastRev>1</lastRev><fileList><count>300</count><folder><id>1</id><name>a</name></folder></fileList></r>");
        return FakeResponse::json(500, {{"code", "Busy"}, {"msg", "try later"}});
    });
    auto failed = block_on(api_->get_subfiles(*entry("5", "x")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::CloudApiError);

    // The file element lacks its md5. The listing fails as a whole instead of skipping the entry,
    // and the expected error carries the reply text.
    const std::string no_md5 = "<r><lastRev>1</lastRev><fileList><count>1</count><file><id>1</id><name>a</name><size>1</size></file></fileList></r>";
    fake_.server().on("GET", "/listFiles.action", FakeResponse::text(200, no_md5));
    auto unreadable = block_on(api_->get_subfiles(*entry("5", "x")));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), CoreError(ErrorKind::InvalidXmlString, no_md5));
}

TEST_F(Cloud189Tree, DownloadLinksKeepHttpsAndUnescapeAmpersands) {
    const auto id = fake_.add("-11", "a.txt", false, std::nullopt, "hello");
    auto link = block_on(api_->get_download_url(*entry(id, "a.txt", true, 5)));
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_EQ(link->url, fake_.server().url("/download/" + id + "?Expires=4102444800&x=1"));
    // The expiry is read from the link itself: Expires holds Unix seconds.
    EXPECT_EQ(link->expire_time, filetime_from_unix_seconds(4102444800));

    fake_.server().on("GET", "/family/file/getFileDownloadUrl.action",
                      FakeResponse::text(200, "<u>https://h/f?a=1&amp;amp;b=2&amp;expired=1500&amp;c=https://x</u>"));
    auto family = block_on(api_->get_download_url(*entry("9001_42", "b", true)));
    ASSERT_TRUE(family);
    EXPECT_EQ(family->url, "https://h/f?a=1&b=2&expired=1500&c=https://x");
    // The lower-case "expired" is in milliseconds: 1500 ms are 1.5 s, or 15,000,000 file time
    // ticks of 100 ns.
    EXPECT_EQ(family->expire_time, kUnixEpochFileTime + 15'000'000);
    const auto sent = fake_.server().requests("GET", "/family/file/getFileDownloadUrl.action");
    ASSERT_EQ(sent.size(), 1u);
    // The composite id "9001_42" is sent as two separate parameters.
    EXPECT_EQ(sent[0].query_value("fileId"), "9001");
    EXPECT_EQ(sent[0].query_value("familyId"), "42");
    EXPECT_EQ(sent[0].header("SessionKey"), fake_.login_info().session_key) << "signed with the personal session";

    // The root element holds a child element where the link text is expected, so there is no
    // address to take and the reply counts as unreadable XML.
    fake_.server().on("GET", "/getFileDownloadUrl.action", FakeResponse::text(200, "<u><a>x</a></u>"));
    auto nested = block_on(api_->get_download_url(*entry("1", "c", true)));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), ErrorKind::InvalidXmlString);
}

TEST_F(Cloud189Tree, FoldersAreCreatedAndRenamedInTheirSpace) {
    // The name has a space, "&" and "+", characters that change meaning in a query if they are not
    // escaped. The fake must store it unchanged.
    auto personal = block_on(api_->create_folder(*root(), "New & +"));
    ASSERT_TRUE(personal) << personal.error().display();
    EXPECT_EQ(fake_.node((*personal)->get_id())->name, "New & +");
    EXPECT_EQ(fake_.node((*personal)->get_id())->parent, "-11");

    auto family = block_on(api_->create_folder(*entry("_42", "家庭共享(Home)"), "Shared"));
    ASSERT_TRUE(family) << family.error().display();
    // The returned id carries the family suffix, while the fake looks nodes up by the bare id, so
    // it is split before the lookups.
    const auto split = storages::api189::split_189_id((*family)->get_id());
    EXPECT_EQ(split.family_id, "42");
    EXPECT_EQ(fake_.node(split.id)->family, "42");
    EXPECT_EQ(fake_.node(split.id)->parent, "");

    // Renames through the entry that create_folder returned, which shows that its id is usable as
    // it stands.
    ASSERT_TRUE(block_on(api_->rename_entry(**family, "Renamed", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake_.node(split.id)->name, "Renamed");
    const auto file = fake_.add("-11", "old.txt", false);
    ASSERT_TRUE(block_on(api_->rename_entry(*entry(file, "old.txt", true), "new.txt", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake_.node(file)->name, "new.txt");
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Tree, BatchTasksGoOnePerSpace) {
    const auto a = fake_.add("-11", "a", false);
    const auto b = fake_.add("", "b", false, "42");
    const auto c = fake_.add("-11", "c \"q\" \\", true);
    // Personal, family and personal entries are interleaved on purpose: a and c must share one
    // task although b stands between them.
    std::vector<Entry> mixed{*entry(a, "a", true), *entry(b + "_42", "b", true), *entry(c, "c \"q\" \\")};
    ASSERT_TRUE(block_on(api_->delete_entries(mixed, true)));
    const auto tasks = fake_.batch_tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0][0], (std::pair<std::string, std::string>{"type", "DELETE"}));
    // The task lists are JSON text compared character by character, so field order counts. The
    // quotes and the backslash in c's name have to be escaped, and isFolder is true for c alone.
    EXPECT_EQ(tasks[0][1].second, R"([{"fileId":")" + a + R"(","fileName":"a","isFolder":false},{"fileId":")" + c +
                                      R"(","fileName":"c \"q\" \\","isFolder":true}])");
    // The family task is the second one and has familyId as its last field.
    EXPECT_EQ(tasks[1].back(), (std::pair<std::string, std::string>{"familyId", "42"}));
    EXPECT_FALSE(fake_.node(a));
    EXPECT_FALSE(fake_.node(b));
    EXPECT_FALSE(fake_.node(c));

    // An empty list succeeds without a request: the task count stays at 2.
    ASSERT_TRUE(block_on(api_->delete_entries({}, false)));
    EXPECT_EQ(fake_.batch_tasks().size(), 2u);
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Tree, CopyAndMoveStayInOneSpace) {
    const auto folder = fake_.add("-11", "dest", true);
    const auto file = fake_.add("-11", "f.txt", false, std::nullopt, "x");
    ASSERT_TRUE(block_on(api_->copy_entry(*entry(file, "f.txt", true), *entry(folder, "dest"))));
    EXPECT_TRUE(fake_.child_named(folder, std::nullopt, "f.txt"));
    ASSERT_TRUE(block_on(api_->move_entry(*entry(file, "f.txt", true), *entry(folder, "dest"), (*entry(file, "f.txt", true)).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake_.node(file)->parent, folder);
    // The target folder is the third field of the task, after the type and the entry list.
    EXPECT_EQ(fake_.batch_tasks().back()[2], (std::pair<std::string, std::string>{"targetFolderId", folder}));

    // The count is taken after the copy and the move that succeed, so any task sent for the two
    // refused calls would show.
    const auto sent = fake_.batch_tasks().size();
    auto across = block_on(api_->copy_entry(*entry(file, "f.txt", true), *entry("_42", "家庭共享(Home)")));
    ASSERT_FALSE(across);
    EXPECT_EQ(across.error().kind(), ErrorKind::Unsupported);
    // The opposite direction, from family to personal, is refused as well. No "9_42" was added to
    // the fake, and no task goes out for it.
    auto back = block_on(api_->move_entry(*entry("9_42", "g", true), *entry(folder, "dest"), (*entry("9_42", "g", true)).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(back);
    EXPECT_EQ(fake_.batch_tasks().size(), sent);
}

TEST_F(Cloud189Tree, DeleteByIdIsPersonalOnly) {
    const auto file = fake_.add("-11", "shadow", false);
    ASSERT_TRUE(block_on(api_->delete_by_id(file, true)));
    EXPECT_FALSE(fake_.node(file));
    // The personal delete has just made requests. Clearing them here lets the last check prove
    // that the family id is refused before anything is sent.
    fake_.server().clear_requests();
    auto family = block_on(api_->delete_by_id("9_42", false));
    ASSERT_FALSE(family);
    EXPECT_EQ(family.error().kind(), ErrorKind::Unsupported);
    EXPECT_TRUE(fake_.server().requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
