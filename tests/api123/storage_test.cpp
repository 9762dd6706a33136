// The 123pan storage's listings, folder and file operations, download
// links, offline downloads and account information against the fake
// platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api123/account_info.hpp"
#include "storages/api123/restore.hpp"
#include "api123_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CloudApiErrorInfo;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::HashKind;

namespace {

using nlohmann::json;

// Members are built in declaration order, and that order matters: the fake platform comes first,
// the registered account is built on it, api_ refers into that account, and root_ is an entry made
// through it. GoogleTest builds a new fixture object for each test, so scripted answers and logged
// requests do not carry over from one test to the next.
class Storage123Test : public ::testing::Test {
protected:
    Fake123pan pan_;
    Registered123 account_{pan_};
    storages::api123::Cloud123API& api_ = account_.api();
    EntryPtr root_ = account_.folder("0", "");

    // Picks the logged requests of one exact path, in the order they arrived. The log stays as it
    // was, so a second call counts from the start of the test or from the last clear_requests().
    std::vector<FakeRequest> calls(const std::string& path) {
        std::vector<FakeRequest> out;
        for (auto& request : pan_.server().requests()) {
            if (request.path == path) out.push_back(std::move(request));
        }
        return out;
    }

    // Keeps the order of the listing, so comparing the result checks the sorting as well as the
    // names.
    static std::vector<std::string> names_of(const vfs::provider::EntryList& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry->get_name());
        return names;
    }
};

// Follows two records from the fake platform through the listing: field by field on the resulting
// entries, then the exact query that fetched them.
TEST_F(Storage123Test, ListingRecordsBecomeEntries) {
    const auto docs = pan_.add_folder(0, "docs");
    pan_.add_file(0, "a.txt", "hello");
    auto listed = block_on(api_.get_subfiles(*root_));
    ASSERT_TRUE(listed) << listed.error().display();
    // The folder was added first but comes second, since the listing is ordered by name across
    // files and folders.
    ASSERT_EQ(names_of(*listed), (std::vector<std::string>{"a.txt", "docs"}));
    const auto& file = *(*listed)[0];
    const auto& folder = *(*listed)[1];
    EXPECT_TRUE(file.is_file());
    EXPECT_EQ(file.get_size(), 5u);
    EXPECT_EQ(file.get_hash(HashKind::Md5), fake_md5_hex("hello"));
    // 1714523400 is 2024-05-01 00:30 UTC, which is 08:30 in China. The write time below is exactly
    // 86400 seconds later. A mistake in the time zone would show up here as a shift of whole
    // hours.
    EXPECT_EQ(file.get_attr().create_time, filetime_from_unix_seconds(1714523400));
    EXPECT_EQ(file.get_attr().write_time, filetime_from_unix_seconds(1714609800));
    ASSERT_EQ(file.get_download_urls().size(), 1u);
    EXPECT_EQ(file.get_download_urls()[0].url, pan_.server().url("/download/" + file.get_id()));
    EXPECT_FALSE(file.get_preview_url());
    EXPECT_TRUE(folder.is_dir());
    EXPECT_EQ(folder.get_id(), std::to_string(docs));
    // A folder has no digest at all, which differs from a file whose digest is an empty text.
    EXPECT_FALSE(folder.get_hash(HashKind::Md5));
    EXPECT_EQ(file.api_user(), std::to_string(Fake123pan::kUid));

    const auto request = calls("/api/v1/file/list").at(0);
    // The query is compared as an ordered list of pairs, so moving a parameter fails the test just
    // as a wrong value does.
    EXPECT_EQ(request.query, (FakeFields{{"parentFileId", "0"}, {"page", "1"}, {"limit", "300"},
                                         {"orderBy", "file_name"}, {"orderDirection", "asc"}, {"trashed", "false"}}));
}

// Paging has two ways to stop: the pages asked for so far cover the total, or a page brings no
// records. The table mixes both, and the number of requests shows which one took effect.
TEST_F(Storage123Test, PagesFollowTheTotalUntilAnEmptyPage) {
    struct Case {
        std::uint64_t total;
        // Pages from this number on come back empty. With 99 the total ends the listing long
        // before an empty page could.
        std::uint64_t first_empty_page;
        // The number of requests the listing is expected to make, counting the empty page that
        // ends it.
        std::size_t pages;
    };
    // A total that promises more than the pages bring once made the
    // listing ask for pages without end.
    for (const Case c : {Case{0, 1, 1}, Case{300, 99, 1}, Case{301, 99, 2}, Case{900, 99, 3},
                         Case{900, 2, 2}, Case{3000, 3, 3}, Case{3000, 1, 1}}) {
        // The log is emptied for each case, because the count below must cover this case alone.
        pan_.server().clear_requests();
        // The handler captures the case by value, since it stays registered on the server after
        // this loop pass has ended.
        pan_.server().on("GET", "/api/v1/file/list", [c](const FakeRequest& r) {
            const auto page = std::stoull(r.query_value("page").value_or("1"));
            json files = json::array();
            // A page before the first empty one is filled to the limit of 300 whatever the total
            // says. With a total of 301, page 2 still brings 300 records, and all of them are
            // listed.
            for (int i = 0; page < c.first_empty_page && i < 300; ++i) {
                // The whole first page has unusable names: it is no empty page.
                const std::string name = page == 1 ? "a/" + std::to_string(i) : fmt::format("p{}-{}", page, i);
                // Multiplying the page by 1000 keeps ids apart: page 1 uses 1000 to 1299, page 2
                // uses 2000 to 2299.
                files.push_back({{"fileID", page * 1000 + i}, {"filename", name}, {"type", 0}, {"etag", "e"}, {"size", 1}});
            }
            return FakeResponse::json(200, {{"code", 0}, {"message", "ok"},
                                            {"data", {{"total", c.total}, {"fileList", files}}}});
        });
        auto listed = block_on(api_.get_subfiles(*root_));
        ASSERT_TRUE(listed);
        const auto requests = calls("/api/v1/file/list");
        ASSERT_EQ(requests.size(), c.pages) << c.total << " " << c.first_empty_page;
        // Page numbers start at 1, so the last page asked for equals the number of requests.
        EXPECT_EQ(requests.back().query_value("page"), std::to_string(c.pages));
        // Counts the pages that brought records. For {3000, 3, 3} it is min(3, 2) = 2, and as page
        // 1 has unusable names, (2 - 1) * 300 = 300 entries remain. For {900, 2, 2} it is min(2,
        // 1) = 1, which leaves none. The test for zero on the next line keeps the unsigned
        // subtraction from wrapping when page 1 is already empty.
        const std::uint64_t full_pages = std::min<std::uint64_t>(c.pages, c.first_empty_page - 1);
        EXPECT_EQ(listed->size(), full_pages > 0 ? (full_pages - 1) * 300 : 0) << c.total;
    }
    // No "fileList" ends the listing whatever the total says.
    pan_.server().clear_requests();
    // A total of 1000 would call for more pages, but the missing list counts as an empty page, so
    // one request is made and the listing succeeds.
    pan_.server().on("GET", "/api/v1/file/list",
                     FakeResponse::json(200, {{"code", 0}, {"message", "ok"}, {"data", {{"total", 1000}}}}));
    ASSERT_TRUE(block_on(api_.get_subfiles(*root_)));
    EXPECT_EQ(calls("/api/v1/file/list").size(), 1u);
    // A success without data is a failure, not an empty folder.
    pan_.server().on("GET", "/api/v1/file/list", FakeResponse::json(200, {{"code", 0}, {"message", "ok"}}));
    auto empty = block_on(api_.get_subfiles(*root_));
    ASSERT_FALSE(empty);
    // The platform's own code was 0, so the error is a general failure and not one carrying a
    // platform code.
    EXPECT_EQ(empty.error().kind(), ErrorKind::GeneralFailure);
}

// Feeds hand-written records to the listing, to cover optional fields, odd types and names that
// the fake's own file tree does not produce.
TEST_F(Storage123Test, ThumbnailsLinksAndTypesOfRecords) {
    // Type 1 becomes a folder, while 0, 2 and 255 all become files. Fields may be absent or null
    // without harming the record: the third has a null thumbnail and link, the fourth has neither.
    const json files = json::array({
        {{"fileID", 1}, {"filename", "t"}, {"type", 0}, {"etag", ""}, {"size", 1},
         {"thumbnail", "http://i/x_24_24_24_24.jpg?w=24&h=24"}, {"downloadUrl", "http://d/1"}},
        {{"fileID", 2}, {"filename", "u"}, {"type", 2}, {"etag", "e"}, {"size", 1}, {"thumbnail", "ftp://x"},
         {"downloadUrl", "htt"}},
        {{"fileID", 3}, {"filename", "v"}, {"type", 255}, {"etag", "e"}, {"size", 1}, {"thumbnail", nullptr},
         {"downloadUrl", nullptr}},
        {{"fileID", 4}, {"filename", "w"}, {"type", 1}, {"etag", "e"}, {"size", 0}},
        // Names that are no single path component are left out.
        {{"fileID", 5}, {"filename", "a/b"}, {"type", 0}, {"etag", "e"}, {"size", 0}},
        {{"fileID", 6}, {"filename", ".."}, {"type", 1}, {"etag", "e"}, {"size", 0}},
    });
    pan_.server().on("GET", "/api/v1/file/list",
                     FakeResponse::json(200, {{"code", 0}, {"message", "ok"},
                                              {"data", {{"total", 6}, {"fileList", files}}}}));
    auto listed = block_on(api_.get_subfiles(*root_));
    ASSERT_TRUE(listed) << listed.error().display();
    // Six records give four entries. The two with unusable names are dropped without failing the
    // listing.
    ASSERT_EQ(names_of(*listed), (std::vector<std::string>{"t", "u", "v", "w"}));
    const auto& t = *(*listed)[0];
    // The size is replaced wherever it occurs, both in the file name part and in the query: each
    // 24 becomes 480.
    EXPECT_EQ(t.get_thumbnail_url(), "http://i/x_480_480_480_480.jpg?w=480&h=480");
    EXPECT_EQ(t.get_preview_url(), "http://d/1");
    // An empty etag is kept as an empty digest and is not turned into a missing one.
    EXPECT_EQ(t.get_hash(HashKind::Md5), "");
    // The record has no creation time, and the entry then takes the Unix epoch.
    EXPECT_EQ(t.get_attr().create_time, kUnixEpochFileTime);
    const auto& u = *(*listed)[1];
    EXPECT_TRUE(u.is_file());
    // Neither of this record's addresses is usable: the thumbnail is an ftp address and the link
    // is the bare text "htt". They are dropped, and the entry itself stays.
    EXPECT_FALSE(u.get_thumbnail_url());
    EXPECT_TRUE(u.get_download_urls().empty());
    EXPECT_TRUE((*listed)[2]->is_file());
    EXPECT_TRUE((*listed)[3]->is_dir());

    // A time without " CST" fails the whole listing.
    json bad = files;
    // Just the first of the records gets the bad time, so the failure below shows that one
    // unreadable time is enough to lose the good records too.
    bad[0]["createAt"] = "2024-05-01 08:30:00 +0800";
    pan_.server().on("GET", "/api/v1/file/list",
                     FakeResponse::json(200, {{"code", 0}, {"message", "ok"},
                                              {"data", {{"total", 4}, {"fileList", bad}}}}));
    auto failed = block_on(api_.get_subfiles(*root_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidJsonString);
}

// Search uses the same path as a listing and differs in its query, so the request is looked up
// under the listing's path.
TEST_F(Storage123Test, SearchSendsItsTextLast) {
    pan_.add_file(0, "report.pdf", "x");
    // This match lies one folder down, so the search from the root must bring back more than the
    // root's direct children.
    pan_.add_file(pan_.add_folder(0, "sub"), "old report.doc", "y");
    auto found = block_on(api_.search(*root_, "report"));
    ASSERT_TRUE(found);
    EXPECT_EQ(names_of(*found), (std::vector<std::string>{"old report.doc", "report.pdf"}));
    const auto request = calls("/api/v1/file/list").at(0);
    // Checks the last pair of the query, which pins the position of the search text along with its
    // value.
    EXPECT_EQ(request.query.back(), (std::pair<std::string, std::string>{"searchData", "report"}));
}

// The id lists are cut into batches of 100, so 250 entries give 100, 100 and 50. Each batch is
// trashed and then deleted before the next one starts.
TEST_F(Storage123Test, DeletesGoInBatchesOfAHundred) {
    std::vector<Entry> entries;
    for (int i = 0; i < 250; ++i) {
        // Folder entries stand for files here. That works because the requests carry ids and
        // nothing about the kind of entry.
        entries.push_back(*account_.folder(std::to_string(pan_.add_file(0, "f" + std::to_string(i), "x")), "f"));
    }
    // The flag true asks for deletion beyond the trash. With false, further down, the delete path
    // is not called at all.
    ASSERT_TRUE(block_on(api_.delete_entries(entries, true)));
    std::vector<std::pair<std::string, std::size_t>> sent;
    // Walks through the whole log and not just one path, so the comparison also rules out extra
    // requests and a changed order of trash and delete.
    for (const auto& request : pan_.server().requests()) {
        sent.emplace_back(request.path, request.json()["fileIDs"].size());
    }
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"/api/v1/file/trash", 100}, {"/api/v1/file/delete", 100}, {"/api/v1/file/trash", 100},
        {"/api/v1/file/delete", 100}, {"/api/v1/file/trash", 50},  {"/api/v1/file/delete", 50}};
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(pan_.children(0).empty());

    // Into the trash only; a failing second batch stops the rest.
    entries.clear();
    for (int i = 0; i < 250; ++i) {
        entries.push_back(*account_.folder(std::to_string(pan_.add_file(0, "g" + std::to_string(i), "x")), "g"));
    }
    pan_.server().clear_requests();
    // The first batch is answered with code 0 and the second with 7. The third batch of 50 must
    // then not be sent, which leaves two requests in the log.
    pan_.script("/api/v1/file/trash", {0, 7});
    auto failed = block_on(api_.delete_entries(entries, false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<CloudApiErrorInfo>(failed.error().payload()).code, "7");
    EXPECT_EQ(calls("/api/v1/file/trash").size(), 2u);
    EXPECT_TRUE(calls("/api/v1/file/delete").empty());
}

// Ids are texts on the entries but numbers in the requests. They are converted before anything is
// sent, so a bad one fails without reaching the platform.
TEST_F(Storage123Test, IdsThatAreNoNumbersSendNothing) {
    // The last id is 2^64, one more than an unsigned 64-bit number can hold. The others are a
    // negative number, a word and an empty text.
    for (const char* id : {"-1", "abc", "", "18446744073709551616"}) {
        const auto entry = account_.folder(id, "x");
        auto deleted = block_on(api_.delete_entry(*entry, false));
        ASSERT_FALSE(deleted) << id;
        EXPECT_EQ(deleted.error().kind(), ErrorKind::InvalidData);
        EXPECT_FALSE(block_on(api_.create_folder(*entry, "new")));
        // Here the bad id belongs to the target folder while the moved entry is valid, so the
        // target is checked as well.
        EXPECT_FALSE(block_on(api_.move_entry(*root_, *entry, (*root_).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
        EXPECT_FALSE(block_on(api_.rename_entry(*entry, "n", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    }
    EXPECT_TRUE(pan_.server().requests().empty());
    // A leading plus is accepted as part of a number. The request carries the plain number, hence
    // the substr(1) in the expected body below.
    const auto plus = account_.folder("+" + std::to_string(pan_.add_file(0, "p", "x")), "p");
    ASSERT_TRUE(block_on(api_.rename_entry(*plus, "q", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(calls("/api/v1/file/name").at(0).body, R"({"fileID":)" + plus->get_id().substr(1) + R"(,"fileName":"q"})");
}

// Creates a folder, tries the same name again, then moves 101 files into it, which is one more
// than fits into a single request.
TEST_F(Storage123Test, FoldersRenameAndMove) {
    auto made = block_on(api_.create_folder(*root_, "new \"one\""));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE((*made)->is_dir());
    EXPECT_EQ((*made)->get_size(), 0u);
    // Compares the raw body, which fixes the order of the fields, the parent as a number without
    // quotes, and the escaped quotes in the name.
    EXPECT_EQ(calls("/upload/v1/file/mkdir").at(0).body, R"({"parentID":0,"name":"new \"one\""})");
    EXPECT_TRUE(pan_.find(0, "new \"one\""));
    // The second attempt also reaches the platform, as the count of two requests shows. The taken
    // name is reported by the platform and not found out beforehand.
    auto twice = block_on(api_.create_folder(*root_, "new \"one\""));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::CloudApiError);
    EXPECT_EQ(calls("/upload/v1/file/mkdir").size(), 2u);

    std::vector<Entry> files;
    for (int i = 0; i < 101; ++i) {
        files.push_back(*account_.folder(std::to_string(pan_.add_file(0, "m" + std::to_string(i), "x")), "m"));
    }
    ASSERT_TRUE(block_on(api_.move_entries(files, **made)));
    const auto moves = calls("/api/v1/file/move");
    ASSERT_EQ(moves.size(), 2u);
    // 101 files are split into 100 and 1. Both requests name the same target, and all 101 must be
    // found below it at the end.
    EXPECT_EQ(moves[0].json()["fileIDs"].size(), 100u);
    EXPECT_EQ(moves[1].json()["toParentFileID"], std::stoull((*made)->get_id()));
    EXPECT_EQ(pan_.children(std::stoull((*made)->get_id())).size(), 101u);
}

TEST_F(Storage123Test, DownloadLinks) {
    const auto id = pan_.add_file(0, "d.bin", "data");
    const auto entry = account_.folder(std::to_string(id), "d.bin");
    auto link = block_on(api_.get_download_url(*entry));
    ASSERT_TRUE(link);
    // The link consists of the address alone: the other two parts of the structure stay empty.
    EXPECT_EQ(*link, (vfs::provider::DownloadUrl{pan_.server().url("/download/" + std::to_string(id)), {}, std::nullopt}));
    EXPECT_EQ(calls("/api/v1/file/download_info").at(0).query, (FakeFields{{"fileID", std::to_string(id)}}));

    // A reply with code 0 but null data has no link to give. It must become an error with a fixed
    // text and not an empty address.
    pan_.server().on("GET", "/api/v1/file/download_info",
                     FakeResponse::json(200, {{"code", 0}, {"message", "ok"}, {"data", nullptr}}));
    auto none = block_on(api_.get_download_url(*entry));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), CoreError(ErrorKind::GeneralFailure, "get download url error").display());
}

// Each text may hold several lines, and each line becomes a request of its own. A refused line
// does not stop the ones after it, and the error of the first refusal is what the caller gets.
TEST_F(Storage123Test, OfflineDownloadsSendEveryLineAndReportTheFirstFailure) {
    // The first line is accepted and the second refused with code 9. The third is still sent.
    pan_.script("/api/v1/offline/download", {0, 9});
    auto added = block_on(api_.add_offline_files(*root_, {"a\r\nb\n", "c\r"}));
    ASSERT_FALSE(added);
    EXPECT_EQ(std::get<CloudApiErrorInfo>(added.error().payload()).code, "9");
    std::vector<std::string> bodies;
    for (const auto& request : calls("/api/v1/offline/download")) bodies.push_back(request.body);
    // "a\r\nb\n" gives "a" and "b": a line ending is removed with or without the carriage return,
    // and the final newline opens no further line. In "c\r" no newline follows, so the carriage
    // return stays part of the address.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"url":"a"})", R"({"url":"b"})", R"({"url":"c\r"})"}));
    pan_.server().clear_requests();
    // An empty text holds no line, so there is nothing to send and the call succeeds.
    EXPECT_TRUE(block_on(api_.add_offline_files(*root_, {""})));
    EXPECT_TRUE(pan_.server().requests().empty());
}

TEST_F(Storage123Test, RefreshReadsTheNameAndTheCreateRate) {
    // With false nothing is asked and the user name stays empty. The same call with true fetches
    // both the name and the rate.
    EXPECT_TRUE(block_on(api_.periodic_refresh(false)));
    EXPECT_TRUE(pan_.server().requests().empty());
    EXPECT_EQ(api_.user_name(), "");
    ASSERT_TRUE(block_on(api_.periodic_refresh(true)));
    EXPECT_EQ(api_.user_name(), "tester");
    EXPECT_EQ(api_.create_file_throttler().fields().max_bytes_per_time_span, 5.0);
    EXPECT_EQ(api_.create_file_throttler().fields().time_span, 1u);

    // The reply lists a rate for some other path and none for creating files. The limit then
    // becomes 3 and does not stay at the 5 read before.
    pan_.server().on("GET", "/upload/v1/file/qps",
                     FakeResponse::json(200, {{"code", 0}, {"message", "ok"}, {"data", {{"/other", 1}}}}));
    ASSERT_TRUE(block_on(api_.periodic_refresh(true)));
    EXPECT_EQ(api_.create_file_throttler().fields().max_bytes_per_time_span, 3.0);

    auto space = block_on(api_.get_space_info(*root_));
    ASSERT_TRUE(space);
    // 120 is the sum of 30 and 90, so swapped fields would be noticed.
    EXPECT_EQ(*space, (vfs::provider::SpaceInfo{120, 30, 90}));

    // When the user information is refused, the refresh fails and the name read earlier is kept.
    pan_.script("/api/v1/user/info", {5});
    EXPECT_FALSE(block_on(api_.periodic_refresh(true)));
    EXPECT_EQ(api_.user_name(), "tester");
}

// Signing in already does the work of a first refresh: the account comes back with its uid, its
// user name and the rate for creating files filled in.
TEST_F(Storage123Test, SignInNamesTheAccountByItsUid) {
    auto tokens = pan_.tokens();
    auto signed_in = block_on(storages::api123::login_123pan(tokens.access_token, tokens.refresh_token, -5, pan_.endpoints()));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    EXPECT_EQ((*signed_in)->api_user(), "1234567");
    EXPECT_EQ((*signed_in)->user_name(), "tester");
    EXPECT_EQ((*signed_in)->create_file_throttler().fields().max_bytes_per_time_span, 5.0);
    // A negative lifetime counts as 0: the token is due at once and renewed.
    EXPECT_EQ(pan_.relay_requests(), 1);

    // Signing in needs the user information, because the account is named by its uid. If that
    // request is refused, the error is returned and there is no account.
    pan_.script("/api/v1/user/info", {1});
    auto refused = block_on(storages::api123::login_123pan("access-1", "r", 3600, pan_.endpoints()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::CloudApiError);
}

}  // namespace
}  // namespace cloudapi::testing
