// File changes of a 115 open-platform account: the name a rename stores,
// folder names as the platform echoes them, folder sizes, the requests of
// create, rename, move, copy and delete, folder properties and download
// links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api115_common/url_expiry.hpp"
#include "storages/api115_open/entry_rules.hpp"
#include "api115_open/open115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::entry::TextCell;

namespace {

using storages::api115_open::decode_backslash_escapes;
using storages::api115_open::folder_size_bytes;
using storages::api115_open::stored_rename;
using nlohmann::json;

// A folder takes the requested name unchanged. For a file the extensions are compared, counted
// from the last dot and with case: if they match, the request is stored as it is, otherwise "**."
// and the original extension, dot included, are appended. So clip.mp4 renamed to Holiday becomes
// Holiday, then **. and then .mp4. An original without an extension adds nothing after the marker,
// as readme.txt**. shows.
TEST(Cloud115OpenRules, StoredRenames) {
    struct Case {
        bool is_dir;
        std::string original;
        std::string requested;
        std::string stored;
    };
    // The edge cases turn on what counts as an extension. A leading dot starts none, so .profile
    // and notes both have an empty one and match. A closing dot is an extension of its own: a. to
    // b. matches, while a. to b appends **. and then the dot.
    const std::vector<Case> cases = {
        {true, "photos.2020", "archive", "archive"},
        {false, "clip.mp4", "holiday.mp4", "holiday.mp4"},
        {false, "clip.mp4", "Holiday", "Holiday**..mp4"},
        {false, "clip.mp4", "Holiday.mkv", "Holiday.mkv**..mp4"},
        {false, "clip.mp4", "holiday.MP4", "holiday.MP4**..mp4"},
        {false, "readme", "readme.txt", "readme.txt**."},
        {false, ".profile", "notes", "notes"},
        {false, "", "notes.txt", "notes.txt**."},
        {false, "..", "x", "x"},
        {false, "a.", "b.", "b."},
        {false, "a.", "b", "b**.."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_rename(c.is_dir, c.original, c.requested), c.stored) << c.original << " -> " << c.requested;
    }
}

TEST(Cloud115OpenRules, EchoedNamesAndSizes) {
    EXPECT_EQ(decode_backslash_escapes("Docs\\u0032025"), "Docs2025");
    EXPECT_EQ(decode_backslash_escapes("a\\tb\\\\c\\x41\\\"\\'"), "a\tb\\cA\"'");
    EXPECT_EQ(decode_backslash_escapes("a\\qb"), std::nullopt);
    EXPECT_EQ(decode_backslash_escapes("a\\u12"), std::nullopt);
    EXPECT_EQ(decode_backslash_escapes("a\\"), std::nullopt);
    EXPECT_EQ(decode_backslash_escapes("\\ud800"), std::nullopt);

    struct Case {
        std::string text;
        std::uint64_t bytes;
    };
    // Units are powers of 1024 and the result is cut to whole bytes: 1.5GB is 1.5 * 2^30 =
    // 1610612736, and 3.2k is 3276.8, so 3276. A space before the unit keeps it from being
    // applied, leaving 2 for "2 MB". An unreadable number gives 0, and 20000000P, above 2^64,
    // stops at the largest 64-bit value.
    for (const Case& c : {Case{"0B", 0}, Case{"1.5GB", 1610612736}, Case{"512B", 512}, Case{"2 MB", 2},
                          Case{"3.2k", 3276}, Case{"1.2.3GB", 0}, Case{".", 0}, Case{"999P", 999ULL << 50},
                          Case{"20000000P", 18446744073709551615ULL}, Case{"", 0}}) {
        EXPECT_EQ(folder_size_bytes(c.text), c.bytes) << c.text;
    }
}

// The expiry is the query parameter named exactly t, in Unix seconds, scaled to ticks and moved by
// the file time epoch. A t that is not a number is passed over and a later one still tried; with
// none usable the result is empty.
TEST(Cloud115OpenRules, LinkExpiry) {
    using storages::api115_common::parse_url_expire_time;
    EXPECT_EQ(parse_url_expire_time("https://cdn/x?a=1&t=1700000000&s=2"),
              kUnixEpochFileTime + 1700000000ULL * kFileTimeTicksPerSecond);
    EXPECT_EQ(parse_url_expire_time("https://cdn/x?t=abc&t=5"), kUnixEpochFileTime + 5 * kFileTimeTicksPerSecond);
    EXPECT_EQ(parse_url_expire_time("https://cdn/x?t=-5"), std::nullopt);
    EXPECT_EQ(parse_url_expire_time("https://cdn/x?at=5"), std::nullopt);
    EXPECT_EQ(parse_url_expire_time("https://cdn/x"), std::nullopt);
}

class Open115FileOps : public Open115Test {
protected:
    EntryPtr entry(const std::string& id, const std::string& name, bool dir, const storages::api115_open::Cloud115OpenAPI& account) {
        return std::make_shared<Entry>(Entry::make(
            EntryAttr::make(id, name, dir ? FileType::Directory : FileType::RegularFile), account));
    }

    // Registers a 200 reply whose envelope reports success. Registering a path again replaces its
    // reply, which CreatedFolderNames relies on to change the echoed name per case.
    void accept(const std::string& path, const json& data = json::object()) {
        platform.api().on("POST", path, FakeResponse::json(200, Fake115OpenPlatform::envelope(data)));
    }
};

TEST_F(Open115FileOps, ChangesSendTheirForms) {
    auto account = make_api();
    for (const char* path : {"/open/ufile/update", "/open/ufile/move", "/open/ufile/copy", "/open/ufile/delete"}) {
        accept(path);
    }
    auto clip = entry("11", "clip", false, *account);
    // The rename takes the extension from the original name, not the shown one; without this line
    // there would be no .mp4 to keep.
    clip->set_original_name("clip.mp4");
    auto folder = entry("20", "target", true, *account);
    std::vector<Entry> three = {*entry("11", "a", false, *account), *entry("12", "b", false, *account),
                                *entry("13", "c", false, *account)};

    ASSERT_TRUE(*drive(account->rename_entry(*clip, "Holiday", cloudapi::vfs::provider::NameTaken::MustBeFree)).outcome);
    EXPECT_EQ(clip->get_original_name(), "Holiday**..mp4");
    // The first rename left Holiday**..mp4 as the original name, whose last extension is still
    // .mp4. The request now ends in .mp4 too, so it goes out without a marker.
    ASSERT_TRUE(*drive(account->rename_entry(*clip, "Holiday.mp4", cloudapi::vfs::provider::NameTaken::MustBeFree)).outcome);
    ASSERT_TRUE(*drive(account->move_entries(three, *folder)).outcome);
    ASSERT_TRUE(*drive(account->copy_entries(three, *folder)).outcome);
    // Empty lists are treated differently: an empty move still sends a request, with an empty
    // file_ids, while an empty delete succeeds without sending one.
    ASSERT_TRUE(*drive(account->move_entries({}, *folder)).outcome);
    ASSERT_TRUE(*drive(account->delete_entries(three, true)).outcome);
    ASSERT_TRUE(*drive(account->delete_entries({}, true)).outcome);

    auto bodies = [&](const std::string& path) {
        std::vector<std::string> out;
        for (const auto& request : platform.api().requests("POST", path)) out.push_back(request.body);
        return out;
    };
    EXPECT_EQ(bodies("/open/ufile/update"), (std::vector<std::string>{"file_id=11&file_name=Holiday**..mp4",
                                                                      "file_id=11&file_name=Holiday.mp4"}));
    EXPECT_EQ(bodies("/open/ufile/move"), (std::vector<std::string>{"to_cid=20&file_ids=11%2C12%2C13",
                                                                    "to_cid=20&file_ids="}));
    EXPECT_EQ(bodies("/open/ufile/copy"), (std::vector<std::string>{"pid=20&file_id=11%2C12%2C13"}));
    EXPECT_EQ(bodies("/open/ufile/delete"), (std::vector<std::string>{"file_ids=11%2C12%2C13"}));
}

// The refusal comes inside a 200 reply, so success is judged by the envelope. The original name
// may change just after acceptance; otherwise the next rename would take its extension from a name
// that was not stored.
TEST_F(Open115FileOps, FailedRenameKeepsTheOriginalName) {
    platform.api().on("POST", "/open/ufile/update",
                      FakeResponse::json(200, Fake115OpenPlatform::refusal(20004, "name taken")));
    auto account = make_api();
    auto clip = entry("11", "clip", false, *account);
    clip->set_original_name("clip.mp4");
    auto renamed = drive(account->rename_entry(*clip, "other", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(*renamed.outcome);
    EXPECT_EQ(clip->get_original_name(), "clip.mp4");
}

TEST_F(Open115FileOps, CreatedFolderNames) {
    struct Case {
        std::string echoed;
        std::string shown;
    };
    auto account = make_api();
    auto root = entry("0", "", true, *account);
    // The json writer escapes the backslashes, so the client reads the escapes back as literal
    // characters and decodes them itself. The first gives Docs2025. The second holds an unknown
    // escape and the third decodes to a/b, whose slash cannot be part of a name, so both fall back
    // to the name asked for.
    for (const Case& c : {Case{"Docs\\u0032025", "Docs2025"}, Case{"a\\qb", "requested"}, Case{"a\\u002fb", "requested"}}) {
        accept("/open/folder/add", {{"file_id", "99"}, {"file_name", c.echoed}});
        auto created = drive(account->create_folder(*root, "requested"));
        ASSERT_TRUE(*created.outcome);
        EXPECT_EQ((**created.outcome)->get_name(), c.shown);
        EXPECT_EQ((**created.outcome)->get_id(), "99");
        EXPECT_TRUE((**created.outcome)->is_dir());
    }
    EXPECT_EQ(platform.api().requests("POST", "/open/folder/add").front().body, "pid=0&file_name=requested");
}

TEST_F(Open115FileOps, FolderProperties) {
    auto account = make_api();
    auto root = entry("0", "", true, *account);
    auto refused = drive(account->get_file_detail_properties(*root));
    EXPECT_EQ(refused.outcome->error().display(), "GeneralFailure Root entry has no properties");
    EXPECT_TRUE(platform.api().requests().empty());

    // The client has to take numbers as text and as numbers: count is "5", folder_count is 2. The
    // size goes through the unit parser. The path drops the root element and closes with the
    // entry's own name, so Movies and 2024 make /Movies/2024.
    platform.api().on("GET", "/open/folder/get_info",
                      FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                                  {{"count", "5"}, {"size", "1.5GB"}, {"folder_count", 2},
                                                   {"is_mark", "1"},
                                                   {"paths", {{{"file_id", 0}, {"file_name", "root"}},
                                                              {{"file_id", "7"}, {"file_name", "Movies"}}}}})));
    auto year = entry("8", "2024", true, *account);
    auto properties = drive(account->get_file_detail_properties(*year));
    ASSERT_TRUE(*properties.outcome);
    EXPECT_EQ(**properties.outcome, (vfs::provider::FileDetailProperties{5, 2, 1610612736, false, true, "/Movies/2024"}));
    EXPECT_EQ(platform.api().requests("GET", "/open/folder/get_info").front().query, (FakeFields{{"file_id", "8"}}));
}

TEST_F(Open115FileOps, DownloadLinks) {
    auto account = make_api();
    auto file = entry("11", "a.txt", false, *account);

    // The entry has no pick code yet either, so this error shows that the corruption check runs
    // first. Both checks come before any request, as the empty log below confirms.
    file->set_shared_flag(FlagCell::Corrupted, true);
    const auto corrupted = drive(account->get_download_url(*file)).outcome->error().display();
    EXPECT_TRUE(corrupted.starts_with("GeneralFailure Entry ") && corrupted.ends_with(" is corrupted")) << corrupted;
    file->set_shared_flag(FlagCell::Corrupted, false);
    EXPECT_EQ(drive(account->get_download_url(*file)).outcome->error().display(),
              "GeneralFailure 115 get_download_url: no pick code");
    EXPECT_TRUE(platform.api().requests().empty());
    // The pick code is kept in the entry's custom data and is the one field the link request
    // sends.
    file->set_optional_text(TextCell::CustomData, "pc11");

    // Members are looked at by ascending key.
    platform.api().on("POST", "/open/ufile/downurl",
                      FakeResponse::json(200, {{"state", true},
                                               {"data", {{"b", {{"url", {{"url", "https://cdn/b?t=1700000000"}}}}},
                                                         {"a", {{"url", {{"url", "https://cdn/a?t=1700000001"}}}}}}}}));
    auto link = drive(account->get_download_url(*file));
    ASSERT_TRUE(*link.outcome);
    EXPECT_EQ((*link.outcome)->url, "https://cdn/a?t=1700000001");
    EXPECT_EQ((*link.outcome)->expire_time, kUnixEpochFileTime + 1700000001ULL * kFileTimeTicksPerSecond);
    EXPECT_EQ(platform.api().requests("POST", "/open/ufile/downurl").front().body, "pick_code=pc11");

    struct Case {
        FakeResponse reply;
        std::string failure;
        std::chrono::milliseconds waited;
    };
    // Each failure is tried five times before it is reported. A success reply without links and a
    // refusal both end as PermissionDenied, with no least waiting time; a 404 keeps its HTTP error
    // and must take at least 2500 ms over its tries.
    const std::vector<Case> cases = {
        {FakeResponse::json(200, {{"state", true}, {"data", json::object()}}),
         "PermissionDenied get_download_url of ", std::chrono::milliseconds(0)},
        {FakeResponse::json(200, Fake115OpenPlatform::refusal(50028, "gone")), "PermissionDenied get_download_url of ",
         std::chrono::milliseconds(0)},
        {FakeResponse::text(404, "gone"), "http error HttpError: status: 404", std::chrono::milliseconds(2500)},
    };
    for (const auto& c : cases) {
        // Without clearing, the count of 5 below would add up over the cases.
        platform.api().clear_requests();
        platform.api().on("POST", "/open/ufile/downurl", c.reply);
        auto failed = drive(account->get_download_url(*file));
        ASSERT_FALSE(*failed.outcome);
        EXPECT_TRUE(failed.outcome->error().display().starts_with(c.failure)) << failed.outcome->error().display();
        EXPECT_EQ(platform.api().requests("POST", "/open/ufile/downurl").size(), 5u);
        EXPECT_GE(failed.advanced, c.waited);
        EXPECT_LT(failed.advanced, c.waited + std::chrono::milliseconds(1100));  // the throttle's own waits
    }
}

}  // namespace
}  // namespace cloudapi::testing
