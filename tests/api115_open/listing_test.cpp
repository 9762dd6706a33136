// Listing and search of a 115 open-platform account: the page requests,
// paging to the end, one entry per id, the folder check, and what an item
// becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storages/api115_common/file_list.hpp"
#include "storages/api115_open/listing.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::Result;
using cloudapi::kit::fail;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;

namespace {

using nlohmann::json;

class Open115Listing : public Open115Test {
protected:
    // A folder entry of the account with the given id.
    EntryPtr folder(const std::string& id, const storages::api115_open::Cloud115OpenAPI& account) {
        return std::make_shared<Entry>(
            Entry::make(EntryAttr::make(id, "folder", FileType::Directory), account));
    }

    // Runs the listing to its end and removes the outer layer: drive tells whether the task
    // finished, and the value inside is the listing's own result, whose error the tests compare.
    // With search unset the folder is listed; any text makes it a search.
    Result<vfs::provider::EntryList> list(const storages::api115_open::Cloud115OpenAPI& account, const Entry& folder,
                                std::optional<std::string> search = std::nullopt) {
        auto driven = drive(storages::api115_open::get_subfiles_115open(account, folder, std::move(search)));
        if (!driven.outcome) return fail(ErrorKind::GeneralFailure, "task failed");
        return std::move(*driven.outcome);
    }

    // Pages of `total` items "f0", "f1", ... served by offset and limit.
    void serve_items(std::uint64_t total, std::optional<std::uint64_t> cid = std::nullopt) {
        platform.api().on("GET", "/open/ufile/files", [total, cid](const FakeRequest& request) {
            const auto offset = std::stoull(request.query_value("offset").value_or("0"));
            const auto limit = std::stoull(request.query_value("limit").value_or("0"));
            json data = json::array();
            // An offset at or past the end gives an empty page. With total 2301, offset 2300 and
            // limit 1150, i takes the value 2300 alone.
            for (std::uint64_t i = offset; i < std::min<std::uint64_t>(total, offset + limit); ++i) {
                data.push_back(Fake115OpenPlatform::item("f" + std::to_string(i), "n" + std::to_string(i)));
            }
            json page = {{"data", data}, {"count", total}, {"state", true}};
            // The client compares cid with the folder it asked for; a page without cid is
            // accepted, which most cases of OddPages rely on.
            if (cid) page["cid"] = *cid;
            return FakeResponse::json(200, page);
        });
    }
};

TEST_F(Open115Listing, PagesUntilTheCount) {
    struct Case {
        std::uint64_t total;
        std::size_t requests;
    };
    // The count ends the paging, at 1150 items a page. 2300 is exactly two full pages and must not
    // cause a third request for an empty one; 2301 needs a third, at offset 2300, for a single
    // item. An empty folder still costs one request, since the count comes with the reply.
    for (const Case& c : {Case{0, 1}, Case{2300, 2}, Case{2301, 3}}) {
        SCOPED_TRACE(c.total);
        platform.api().clear_requests();
        // The page carries cid as the number 7 while the folder's id is text, and the two have to
        // match.
        serve_items(c.total, 7);
        auto account = make_api();
        auto entries = list(*account, *folder("7", *account));
        ASSERT_TRUE(entries) << entries.error().display();
        EXPECT_EQ(entries->size(), c.total);
        const auto requests = platform.api().requests("GET", "/open/ufile/files");
        ASSERT_EQ(requests.size(), c.requests);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].query, (FakeFields{{"cid", "7"},
                                                      {"offset", std::to_string(i * 1150)},
                                                      {"limit", "1150"},
                                                      {"cur", "1"},
                                                      {"show_dir", "1"}}));
        }
    }
}

TEST_F(Open115Listing, OddPages) {
    struct Case {
        std::string name;
        std::vector<json> pages;
        std::string folder_id = "5";
        // Empty: the listing fails with this text.
        std::set<std::string> names;
        std::string failure;
        std::size_t requests;
    };
    auto item = [](const std::string& fid, const std::string& fn) { return Fake115OpenPlatform::item(fid, fn); };
    auto page = [](std::vector<json> items, std::uint64_t count) {
        return json{{"data", items}, {"count", count}, {"state", true}};
    };
    json other_folder = page({item("1", "a")}, 1);
    other_folder["cid"] = 123;
    // A count of 5 does not keep the paging going by itself: an empty page, or one without a new
    // id, stops it, so a wrong count cannot make it loop forever. A repeated id keeps one entry
    // with the later data. In the last case the four items meet the count although just one
    // becomes an entry: **x has nothing before the marker, and a/b and .. are not file names.
    const std::vector<Case> cases = {
        {"the same id on two pages keeps the later item",
         {page({item("1", "old"), item("2", "b")}, 5), page({item("1", "new"), item("3", "c")}, 5), page({}, 5)},
         "5", {"new", "b", "c"}, "", 3},
        {"an empty page ends the listing early", {page({item("1", "a")}, 5), page({}, 5)}, "5", {"a"}, "", 2},
        {"a page of known ids ends the listing", {page({item("1", "a")}, 5), page({item("1", "a")}, 5)}, "5", {"a"},
         "", 2},
        {"another folder's page", {other_folder}, "456", {}, "NotFound 115 get subfiles error: parent id mismatch", 1},
        {"names that are no file names are skipped",
         {page({item("1", "ok**.mp4"), item("2", "**x"), item("3", "a/b"), item("4", "..")}, 4)}, "5", {"ok"}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.api().clear_requests();
        // Held through a shared pointer because the lambda is not mutable and copies of it have to
        // advance the same position.
        auto index = std::make_shared<std::size_t>(0);
        platform.api().on("GET", "/open/ufile/files", [pages = c.pages, index](const FakeRequest&) {
            // Past the end the last page is repeated, so a request too many gets an answer and
            // shows up in the count below instead of reading outside the vector.
            return FakeResponse::json(200, pages[std::min((*index)++, pages.size() - 1)]);
        });
        auto account = make_api();
        auto entries = list(*account, *folder(c.folder_id, *account));
        EXPECT_EQ(platform.api().requests("GET", "/open/ufile/files").size(), c.requests);
        if (!c.failure.empty()) {
            ASSERT_FALSE(entries);
            EXPECT_EQ(entries.error().display(), c.failure);
            continue;
        }
        ASSERT_TRUE(entries) << entries.error().display();
        std::set<std::string> names;
        for (const auto& entry : *entries) names.insert(entry->get_name());
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(Open115Listing, SearchSendsItsQueryAndConvertsHits) {
    platform.api().on("GET", "/open/ufile/search", [](const FakeRequest&) {
        json hit = {{"file_id", "9"},         {"parent_id", "3"},        {"file_category", "1"},
                    {"pick_code", "pc9"},     {"file_name", "r.txt"},    {"user_ptime", "100"},
                    {"user_utime", "200.5"},  {"file_size", "1048576"},  {"sha1", "ABC"}};
        // The reply's cid 999 differs from folder 5, yet the search has to succeed: the folder
        // check applies to listings and not to searches, whose hits may lie in other folders, as
        // parent 3 does here.
        return FakeResponse::json(200, {{"state", true}, {"count", 1}, {"data", {hit}}, {"cid", 999}});
    });
    auto account = make_api();
    // An empty search text is still a search and is sent as an empty search_value; an unset one
    // would list the folder.
    auto entries = list(*account, *folder("5", *account), std::string());
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 1u);
    const auto& entry = *entries->front();
    EXPECT_EQ(entry.get_id(), "9");
    EXPECT_EQ(entry.get_size(), 1048576u);
    EXPECT_EQ(entry.get_attr().write_time, kUnixEpochFileTime + 100 * kFileTimeTicksPerSecond);
    // 200.5 seconds are written as 2005 / 10 so that the half second stays exact in integer ticks.
    // user_ptime gives the write time, user_utime the creation and access times.
    EXPECT_EQ(entry.get_attr().create_time, kUnixEpochFileTime + 2005 * kFileTimeTicksPerSecond / 10);
    EXPECT_EQ(entry.get_attr().access_time, entry.get_attr().create_time);
    const auto requests = platform.api().requests("GET", "/open/ufile/search");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query,
              (FakeFields{{"cid", "5"}, {"offset", "0"}, {"limit", "1150"}, {"search_value", ""}}));
}

TEST(Cloud115SearchHits, SizeText) {
    struct Case {
        std::optional<std::string> text;
        std::optional<double> fs;
    };
    // Text that is not a number counts as size 0, while an absent size stays absent, so the two
    // can still be told apart after the conversion.
    for (const Case& c : {Case{"1048576", 1048576.0}, Case{"12.5", 12.5}, Case{"big", 0.0}, Case{std::nullopt, std::nullopt}}) {
        storages::api115_common::SearchResultItem hit;
        hit.file_size = c.text;
        EXPECT_EQ(storages::api115_open::file_list_info_from_search(hit).fs, c.fs);
    }
}

TEST_F(Open115Listing, ItemBecomesEntry) {
    auto account = make_api();
    struct Case {
        std::string name;
        json changes;
        std::string shown;
        bool is_dir = false;
        std::uint64_t size = 0;
        bool corrupted = false;
        std::optional<std::string> sha1 = {};
        std::optional<std::string> thumb = {};
    };
    // Sizes are cut towards zero and held in range: 1.7 gives 1, -1 gives 0 and 1e30 the largest
    // 64-bit value. fc and ic are compared as whole text, so 00 is no folder and 11 is not
    // corrupted. The thumbnail is kept when there is a sha1, and then both _100 parts of it become
    // _1440.
    const std::vector<Case> cases = {
        {"plain file", {{"fs", 1.7}}, "n", false, 1},
        {"marker", {{"fn", "a**b.txt"}}, "a"},
        {"folder only for exactly 0", {{"fc", "0"}}, "n", true},
        {"00 is a file", {{"fc", "00"}}, "n"},
        {"ic 1 is corrupted", {{"ic", "1"}}, "n", false, 0, true},
        {"ic 11 is not", {{"ic", "11"}}, "n"},
        {"negative size", {{"fs", -1}}, "n"},
        {"huge size", {{"fs", 1e30}}, "n", false, 18446744073709551615ULL},
        {"thumb without sha1", {{"thumb", "http://t/x_100?s=1"}}, "n"},
        {"thumb with sha1", {{"sha1", "AB"}, {"thumb", "http://t/x_100?s=1&y_100?s=2"}}, "n", false, 0, false, "AB",
         "http://t/x_1440?s=1&y_1440?s=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json item = Fake115OpenPlatform::item("1", "n", false, 0);
        // Cases that set no size then expect 0 from the missing field.
        item.erase("fs");
        item.update(c.changes);
        // Printed and parsed again because the reader takes the ordered JSON type, not the one the
        // test builds with.
        auto info = storages::api115_common::read_file_list_info(OrderedJson::parse(item.dump()));
        ASSERT_TRUE(info);
        auto entry = storages::api115_common::entry_from_file_list_info(*info, *account);
        EXPECT_EQ(entry->get_name(), c.shown);
        // The shown name stops at the marker, but the original keeps the full fn, from which a
        // later rename takes the extension.
        EXPECT_EQ(entry->get_original_name(), item["fn"].get<std::string>());
        EXPECT_EQ(entry->is_dir(), c.is_dir);
        EXPECT_EQ(entry->get_attr().size, c.size);
        EXPECT_EQ(entry->is_corrupted(), c.corrupted);
        EXPECT_EQ(entry->get_hash(HashKind::Sha1), c.sha1);
        EXPECT_EQ(entry->get_thumbnail_url(), c.thumb);
        // A download link request sends this value as its pick_code.
        EXPECT_EQ(entry->get_custom_data(), "pc-1");
    }
}

}  // namespace
}  // namespace cloudapi::testing
