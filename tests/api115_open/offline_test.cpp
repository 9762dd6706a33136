// Offline tasks of a 115 open-platform account: the links taken from the
// client's text, batches of 115, refusals, the task pages with the quota,
// the folder filter and removal.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "accounts/account_registration.hpp"
#include "storages/api115_open/offline.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/fs_ops.hpp"
#include "support/eventually.hpp"
#include "support/recording_change_listener.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::add_cloud_api;
using cloudapi::kit::block_on;
using cloudapi::vfs::ChangeKind;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::clear_cloud_api_registry;

namespace {

using storages::api115_open::offline_links;
using nlohmann::json;

// Each text is split into lines, which are trimmed, and blank ones are dropped; the order is kept.
// A bare info hash, 40 hex digits or 32 upper-case base32 characters, gets the magnet prefix.
// Other lines pass unchanged, among them hashes of 39 or 41 characters and lower-case base32.
TEST(Cloud115OpenOffline, LinksFromText) {
    const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
    const std::string base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::string> links;
    };
    // Trimming covers Unicode spaces given as UTF-8 bytes: U+3000, U+00A0 and U+2003. The ftp
    // literal is split after \xA0 because a C++ hex escape takes as many digits as follow, and the
    // f of ftp would be read as one more.
    const std::vector<Case> cases = {
        {{"", "  \n\t\r\n\xE3\x80\x80"}, {}},
        {{"  " + hex40 + "\r\nhttp://x/a \n"}, {"magnet:?xt=urn:btih:" + hex40, "http://x/a"}},
        {{base32 + "\n" + "abcdefghijklmnopqrstuvwxyz234567"},
         {"magnet:?xt=urn:btih:" + base32, "abcdefghijklmnopqrstuvwxyz234567"}},
        {{hex40.substr(1), hex40 + "0", "x" + hex40}, {hex40.substr(1), hex40 + "0", "x" + hex40}},
        {{"\xC2\xA0" "ftp://y\xE2\x80\x83", "last"}, {"ftp://y", "last"}},
    };
    for (const auto& c : cases) EXPECT_EQ(offline_links(c.texts), c.links);
}

TEST(Cloud115OpenOffline, TaskStatesAndFigures) {
    struct Case {
        std::int32_t status;
        vfs::provider::OfflineFileStatus state;
    };
    // Codes on either side of the range -1 to 2 map to Unknown instead of being forced onto a
    // known state.
    for (const Case& c : {Case{-1, vfs::provider::OfflineFileStatus::Failed}, Case{0, vfs::provider::OfflineFileStatus::Waiting},
                          Case{1, vfs::provider::OfflineFileStatus::Downloading}, Case{2, vfs::provider::OfflineFileStatus::Finished},
                          Case{5, vfs::provider::OfflineFileStatus::Unknown}, Case{-2, vfs::provider::OfflineFileStatus::Unknown}}) {
        storages::api115_open::OfflineTask task;
        task.status = c.status;
        EXPECT_EQ(storages::api115_open::offline_file_of(task).status, c.state) << c.status;
    }
    // The value has to stop at the limit and not be truncated: the low 32 bits of 2^40 are all
    // zero, so a plain cast would give 0.
    EXPECT_EQ(storages::api115_open::clamp_to_int32(1LL << 40), 2147483647);
    EXPECT_EQ(storages::api115_open::clamp_to_int32(-(1LL << 40)), -2147483648);
}

// A complete task as the list reply carries it. The reader needs the full set of types and fields
// to hold: UnreadableTaskPageFails removes last_update alone and the listing fails.
json task(const std::string& hash, const std::string& folder, int status, const std::string& name = "n") {
    return {{"info_hash", hash}, {"add_time", 1}, {"size", 2}, {"url", "u"}, {"file_id", "f"},
            {"delete_file_id", ""}, {"status", status}, {"name", name}, {"percentDone", 50.5},
            {"wp_path_id", folder}, {"last_update", 3}};
}

class Open115Offline : public Open115Test {
protected:
    EntryPtr folder(const std::string& id, const storages::api115_open::Cloud115OpenAPI& account) {
        return std::make_shared<Entry>(Entry::make(EntryAttr::make(id, "dl", FileType::Directory), account));
    }
    // The count is larger than a 32-bit integer holds, so the tests that read it expect
    // 2147483647.
    void serve_quota() {
        platform.api().on("GET", "/open/offline/get_quota_info",
                          FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                                      {{"count", 5000000000LL}, {"surplus", 7}, {"used", 1}})));
    }
};

TEST_F(Open115Offline, AddsInBatches) {
    struct Case {
        std::size_t links;
        std::vector<std::size_t> batches;
    };
    auto account = make_api();
    auto target = folder("9", *account);
    // At most 115 links go in one request: 230 fill two exactly, with no empty third, and 231
    // leave one link for a third. With no links the call succeeds without a request.
    for (const Case& c : {Case{0, {}}, Case{230, {115, 115}}, Case{231, {115, 115, 1}}}) {
        platform.api().clear_requests();
        // Answers with one accepted result however many links were sent, which is enough for the
        // call to succeed.
        platform.api().on("POST", "/open/offline/add_task_urls", [](const FakeRequest& request) {
            json results = json::array();
            results.push_back({{"state", true}, {"code", 0}, {"message", ""}, {"url", "x"}});
            return FakeResponse::json(200, Fake115OpenPlatform::envelope(results));
        });
        std::string text;
        for (std::size_t i = 0; i < c.links; ++i) text += "http://x/" + std::to_string(i) + "\n";
        auto added = drive(account->add_offline_files(*target, {text}));
        ASSERT_TRUE(*added.outcome);
        const auto requests = platform.api().requests("POST", "/open/offline/add_task_urls");
        ASSERT_EQ(requests.size(), c.batches.size());
        for (std::size_t b = 0; b < requests.size(); ++b) {
            const auto urls = requests[b].form_value("urls").value_or("");
            // Links are joined by newlines, so there is one more link than newlines. That count
            // holds just without a trailing newline, which the next check rules out.
            EXPECT_EQ(static_cast<std::size_t>(std::count(urls.begin(), urls.end(), '\n')) + 1, c.batches[b]);
            EXPECT_FALSE(urls.ends_with("\n"));
            EXPECT_EQ(requests[b].form_value("wp_path_id"), "9");
        }
    }
}

// The envelope reports success and the refusals sit in the per-link results, so the client has to
// look at those. When no link gets through, the call fails with the first refusal's code, 10008
// here, and the second can still be found in the log.
TEST_F(Open115Offline, EveryLinkRefusedFails) {
    auto account = make_api();
    auto target = folder("9", *account);
    platform.api().on("POST", "/open/offline/add_task_urls", [](const FakeRequest&) {
        json results = json::array();
        results.push_back({{"state", false}, {"code", 10008}, {"message", "task exists"}, {"url", "a"}});
        results.push_back({{"state", false}, {"code", 10004}, {"message", "bad link"}, {"url", "b"}});
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(results));
    });
    auto added = drive(account->add_offline_files(*target, {"a\nb"}));
    ASSERT_FALSE(*added.outcome);
    EXPECT_EQ(added.outcome->error().display(), "api error Cloud 115open(42) api error: code: 10008, message: task exists");
    EXPECT_NE(logged_text().find("115open offline link refused: code 10004, message bad link, url b"), std::string::npos);
}

TEST_F(Open115Offline, PagesQuotaAndFolderFilter) {
    serve_quota();
    platform.api().on("GET", "/open/offline/get_task_list", [](const FakeRequest& request) {
        const auto page = std::stoll(request.query_value("page").value_or("0"));
        json tasks = json::array();
        // Pages 1 and 2 each hold one task for folder 9 and one for folder 8; page 3 is announced
        // by page_count but empty. The hashes carry the page number, so tasks of different pages
        // stay distinct.
        if (page <= 2) {
            tasks.push_back(task("h" + std::to_string(page), "9", 2));
            tasks.push_back(task("o" + std::to_string(page), "8", 0));
        }
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                           {{"count", 4}, {"page", page}, {"page_count", 3}, {"tasks", tasks}}));
    });
    auto account = make_api();
    auto listed = drive(account->get_offline_files(1));
    ASSERT_TRUE(*listed.outcome);
    const auto& list = **listed.outcome;
    EXPECT_EQ(list.files.size(), 2u);
    EXPECT_EQ(list.quota_count, 2147483647);
    EXPECT_EQ(list.quota_surplus, 7);
    EXPECT_EQ(list.page_count, 3);
    // Counts the tasks on this page, not the 4 that the reply gives as its count.
    EXPECT_EQ(list.page_file_count, 2);
    EXPECT_EQ(list.files[0].percent_done, 50.5);

    platform.api().clear_requests();
    // With false, one page is read. The filter keeps one of its two tasks, and the quota is still
    // filled in although the task list reply has none.
    auto first = drive(account->get_offline_files_by_path(*folder("9", *account), false));
    ASSERT_TRUE(*first.outcome);
    EXPECT_EQ((*first.outcome)->files.size(), 1u);
    EXPECT_EQ((*first.outcome)->quota_surplus, 7);
    EXPECT_EQ((*first.outcome)->quota_count, 2147483647);
    EXPECT_EQ(platform.api().requests("GET", "/open/offline/get_task_list").size(), 1u);

    // Every page up to the count, but not past a page without tasks.
    platform.api().clear_requests();
    auto all = drive(account->get_offline_files_by_path(*folder("9", *account), true));
    ASSERT_TRUE(*all.outcome);
    EXPECT_EQ((*all.outcome)->files.size(), 2u);
    EXPECT_EQ(platform.api().requests("GET", "/open/offline/get_task_list").size(), 3u);
}

TEST_F(Open115Offline, UnreadableTaskPageFails) {
    serve_quota();
    json broken = task("h", "9", 2);
    // One missing field is enough to fail the whole listing; the task is not skipped.
    broken.erase("last_update");
    platform.api().on("GET", "/open/offline/get_task_list",
                      FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                                  {{"count", 1}, {"page", 1}, {"page_count", 1}, {"tasks", {broken}}})));
    auto account = make_api();
    auto listed = drive(account->get_offline_files(1));
    ASSERT_FALSE(*listed.outcome);
    // The envelope's own code and message stand for the unreadable data.
    EXPECT_EQ(listed.outcome->error().display(), "api error Cloud 115open(42) api error: code: 0, message: ");
}

TEST_F(Open115Offline, RemovesInOneRequest) {
    platform.api().on("POST", "/open/offline/del_task", FakeResponse::json(200, Fake115OpenPlatform::envelope(json::array())));
    auto account = make_api();
    ASSERT_TRUE(*drive(account->remove_offline_files({"a", "b", "c"}, true)).outcome);
    // An empty list still sends a request, unlike adding no links. The flag goes out as 1 or 0.
    ASSERT_TRUE(*drive(account->remove_offline_files({}, false)).outcome);
    const auto requests = platform.api().requests("POST", "/open/offline/del_task");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "info_hash=a%2Cb%2Cc&del_source_file=1");
    EXPECT_EQ(requests[1].body, "info_hash=&del_source_file=0");
}

// Follows a link from being added to the change event. The info_hash h1 in the reply ties the link
// to a task in the list; once that task is seen as finished, the file is announced at its path
// below the mount. The waiting runs on the manual clock, which the test has to move itself.
TEST_F(Open115Offline, WatchAnnouncesFinishedDownloads) {
    platform.api().on("GET", "/open/ufile/files", [](const FakeRequest& request) {
        const auto cid = request.query_value("cid").value_or("");
        json data = json::array();
        if (cid == "0") data.push_back(Fake115OpenPlatform::item("9", "dl", true));
        if (cid == "9") data.push_back(Fake115OpenPlatform::item("31", "movie.mkv", false, 10));
        return FakeResponse::json(200, {{"data", data}, {"count", data.size()}, {"state", true}});
    });
    platform.api().on("POST", "/open/offline/add_task_urls", [](const FakeRequest&) {
        json results = json::array();
        results.push_back({{"state", true}, {"code", 0}, {"message", ""}, {"url", "x"}, {"info_hash", "h1"}});
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(results));
    });
    // h2 is finished in the same folder but was not added by this call, so it must not raise an
    // event; hence the single event expected below.
    platform.api().on("GET", "/open/offline/get_task_list", FakeResponse::json(200, Fake115OpenPlatform::envelope(
        {{"count", 2}, {"page", 1}, {"page_count", 1},
         {"tasks", {task("h1", "9", 2, "movie.mkv"), task("h2", "9", 2, "renamed-elsewhere")}}})));
    auto account = make_api();
    ScopedChangeRecorder recorder;
    ASSERT_TRUE(*drive(add_cloud_api(account, "/115open", false)).outcome);
    // The target is looked up through the mounted tree instead of being built by hand, so that it
    // has a place below /115open for the event's path to start from.
    auto target = drive(find_by_path_default(*get_file_system(), "/115open/dl"));
    ASSERT_TRUE(*target.outcome);

    ASSERT_TRUE(*drive(account->add_offline_files(***target.outcome, {"http://x/movie"})).outcome);
    // The watch sleeps 10 s before it looks.
    eventually([&] {
        // Moved again on each poll, because the watch runs in the background and a single advance
        // could come before it has gone to sleep.
        manual.advance_to_next_deadline();
        return !recorder->events().empty();
    }, std::chrono::seconds(60));
    const auto events = recorder->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChangeKind::Created);
    EXPECT_EQ(events[0].path, "/115open/dl/movie.mkv");
    EXPECT_FALSE(events[0].is_dir);
    // Every watched task was found: no second round.
    for (int i = 0; i < 50; ++i) {
        if (manual.sleepers() > 0) manual.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(platform.api().requests("GET", "/open/offline/get_task_list").size(), 1u);
    // The mount and the registry are reached through free functions and not through the fixture,
    // so the test undoes them itself; left in place, they could be seen by later tests.
    block_on(remove_api_entry("/", "115open"));
    clear_cloud_api_registry();
}

}  // namespace
}  // namespace cloudapi::testing
