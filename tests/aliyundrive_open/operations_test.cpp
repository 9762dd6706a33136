// Listings, search, file changes, download links, memberships, space and
// original paths of an Aliyun Drive account against the fake platform,
// and the storage conformance suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "aliyun_test_support.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;

namespace {

using storages::aliyundrive_open::AliyunDriveOpenAPI;
using nlohmann::json;

// Keeps the listing's order, which the tests rely on when they index into the result.
std::vector<std::string> names_of(const vfs::provider::EntryList& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e->get_name());
    return names;
}

class AliyunOperations : public AliyunTest {};

// The expected four names are the two drive folders plus Docs and a.txt. "bad/name" is left out
// because of its slash, and punished.bin belongs to the resource drive's own listing.
TEST_F(AliyunOperations, RootListsTheOtherDrivesFirst) {
    fake_.add_folder("d1", "root", "Docs");
    fake_.add_file("d1", "root", "a.txt", "hello", 2);
    fake_.add_file("r1", "root", "punished.bin", "x", 103);
    fake_.add_file("d1", "root", "bad/name", "x");
    auto storage = signed_in();
    auto root = folder(*storage, storage->root_id(), "");
    auto listed = run(storage->get_subfiles(*root));
    ASSERT_TRUE(listed) << listed.error().display();
    auto names = names_of(*listed);
    ASSERT_EQ(names.size(), 4u);
    // Compared as a set: the two drive folders must come first, but their order between themselves
    // is left open.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"资源库", "备份盘"}));
    EXPECT_EQ(names[2], "Docs");
    EXPECT_EQ(names[3], "a.txt");
    const auto& docs = *(*listed)[2];
    EXPECT_TRUE(docs.is_dir());
    // Entry ids join the drive id and the file id with an underscore, so an id alone tells which
    // drive a request must name.
    EXPECT_TRUE(docs.get_id().starts_with("d1_f"));
    const auto& text = *(*listed)[3];
    EXPECT_EQ(text.get_size(), 5u);
    EXPECT_TRUE(text.is_corrupted());
    // The SHA-1 of "hello", in upper-case hex.
    EXPECT_EQ(text.get_hash(HashKind::Sha1), "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
    // FILETIME counts ticks of 100 ns, so the last term, 1230000 ticks, is the 0.123 s fraction of
    // the creation time.
    EXPECT_EQ(text.get_attr().create_time, kUnixEpochFileTime + 1714552215ULL * kFileTimeTicksPerSecond + 1230000);
    for (const auto& e : *listed) {
        if (e->get_name() == "资源库") {
            EXPECT_EQ(e->get_id(), "r1_root");
        }
    }
    auto body = fake_.bodies("/adrive/v1.0/openFile/list").at(0);
    // The body is compared as text, so the order of the members and the explicit nulls count as
    // well as the values.
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/list")[0].body,
              R"({"drive_id":"d1","parent_file_id":"root","query":null,"limit":100,"type":"all",)"
              R"("image_thumbnail_width":2048,"order_by":null,"order_direction":"ASC","marker":null})");

    // punish_flag 103 marks only items of the resource drive.
    auto resource = run(storage->get_subfiles(*folder(*storage, "r1_root", "资源库")));
    ASSERT_TRUE(resource);
    ASSERT_EQ(resource->size(), 1u);
    EXPECT_TRUE((*resource)[0]->is_corrupted());

    // Without other drives the root holds only the default drive's items.
    fake_.resource_drive = "d1";
    // The resource drive now equals the default drive and there is no backup drive. A second
    // storage is signed in to pick up these settings, and it must not count the default drive as
    // an extra one.
    fake_.backup_drive.reset();
    auto plain = AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, fake_.endpoints());
    ASSERT_TRUE(run(plain->init()));
    EXPECT_EQ(plain->resource_drive_id(), "d1");
    EXPECT_TRUE(plain->clone_sub_drive_ids().empty());
}

// With 100 items to a request, 250 files take three pages of 100, 100 and 50. The second and third
// requests carry the marker from the reply before them.
TEST_F(AliyunOperations, PagedListings) {
    const auto big = fake_.add_folder("d1", "root", "big");
    for (int i = 0; i < 250; ++i) fake_.add_file("d1", big, "file" + std::to_string(i), "");
    auto storage = signed_in();
    auto listed = run(storage->get_subfiles(*folder(*storage, "d1_" + big, "big")));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 250u);
    // The last file sits at the last index, so pages are appended in the order they arrive.
    EXPECT_EQ((*listed)[249]->get_name(), "file249");
    auto bodies = fake_.bodies("/adrive/v1.0/openFile/list");
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1]["marker"], "m100");
    EXPECT_EQ(bodies[2]["marker"], "m200");

    // A marker handed out twice would list for ever.
    const json page = {{"items", json::array()}, {"next_marker", "again"}};
    // The first reply's marker is acceptable and leads to a second request; the second reply
    // repeats it, and that repeat is the error.
    fake_.script("/adrive/v1.0/openFile/list", {FakeResponse::json(200, page), FakeResponse::json(200, page)});
    auto looping = run(storage->get_subfiles(*folder(*storage, "d1_" + big, "big")));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().kind(), ErrorKind::InvalidData);

    // A reply without next_marker is a broken page, not the end of the listing. It fails as
    // unreadable JSON, unlike the repeated marker above.
    fake_.script("/adrive/v1.0/openFile/list", {FakeResponse::json(200, {{"items", json::array()}})});
    auto no_marker = run(storage->get_subfiles(*folder(*storage, "d1_" + big, "big")));
    ASSERT_FALSE(no_marker);
    EXPECT_EQ(no_marker.error().kind(), ErrorKind::InvalidJsonString);
}

// Three results are expected: the two drive folders, which are added whatever the term is, and
// report.pdf. The file "other" does not match.
TEST_F(AliyunOperations, Search) {
    fake_.add_file("d1", "root", "report.pdf", "r");
    fake_.add_file("d1", "root", "other", "o");
    auto storage = signed_in();
    auto root = folder(*storage, storage->root_id(), "");
    auto found = run(storage->search(*root, "report"));
    ASSERT_TRUE(found);
    // The drive folders come first at the root.
    EXPECT_EQ(names_of(*found).back(), "report.pdf");
    EXPECT_EQ(found->size(), 3u);
    auto body = fake_.bodies("/adrive/v1.0/openFile/search").at(0);
    EXPECT_EQ(body["query"], "name match \"report\"");
    EXPECT_EQ(body["order_by"], "updated_at DESC");
    // The term is placed between double quotes in the query, so this one would read name match "a"
    // or name match "b", which is two conditions instead of one. Such a term is refused as invalid
    // input.
    auto quoted = run(storage->search(*root, "a\" or name match \"b"));
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().kind(), ErrorKind::InvalidInput);
}

// The steps build on each other. File a is renamed to c.txt, moved into Docs and finally deleted
// for good; file b is copied to the resource drive, moved in a batch and then trashed. The request
// counts near the end include the earlier steps, so adding or reordering a call shifts them.
TEST_F(AliyunOperations, FileChanges) {
    const auto docs = fake_.add_folder("d1", "root", "Docs");
    const auto a = fake_.add_file("d1", "root", "a.txt", "A");
    const auto b = fake_.add_file("d1", "root", "b.txt", "B");
    auto storage = signed_in();
    auto root = folder(*storage, storage->root_id(), "");
    auto docs_entry = folder(*storage, "d1_" + docs, "Docs");

    auto made = run(storage->create_folder(*root, "New"));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->get_name(), "New");
    EXPECT_TRUE((*made)->is_dir());
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/create")[0].body,
              R"({"drive_id":"d1","parent_file_id":"root","name":"New","check_name_mode":"refuse","type":"folder"})");

    // A rename keeps the file id, so the later steps go on using the same id with the new name.
    ASSERT_TRUE(run(storage->rename_entry(*file(*storage, "d1_" + a, "a.txt"), "c.txt", cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake_.item(a)->name, "c.txt");
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/update")[0].body,
              R"({"drive_id":"d1","file_id":")" + a + R"(","name":"c.txt"})");
    auto shared = file(*storage, "d1_" + a, "c.txt");
    // Custom data marks the entry as coming from a shared link, and that alone makes the rename
    // fail: the same id was renamed without trouble just above.
    shared->set_optional_text(TextCell::CustomData, "link");
    auto refused = run(storage->rename_entry(*shared, "d.txt", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Unsupported rename on shared link is not supportedd");

    // The entry's present name is passed as the target name, so the parent is the one thing that
    // changes.
    ASSERT_TRUE(run(storage->move_entry(*file(*storage, "d1_" + a, "c.txt"), *docs_entry, (*file(*storage, "d1_" + a, "c.txt")).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake_.item(a)->parent_file_id, docs);
    // The target id r1_root supplies both the drive and the parent folder, which is how a copy
    // crosses from one drive to another.
    ASSERT_TRUE(run(storage->copy_entry(*file(*storage, "d1_" + b, "b.txt"), *folder(*storage, "r1_root", "资源库"))));
    EXPECT_EQ(fake_.children("r1", "root").size(), 1u);
    // Without an underscore the target id cannot be split into drive and file, so the copy fails
    // with a permission error.
    auto bad_target = run(storage->copy_entry(*file(*storage, "d1_" + b, "b.txt"), *folder(*storage, "nounderscore", "x")));
    ASSERT_FALSE(bad_target);
    EXPECT_EQ(bad_target.error().display(), "PermissionDenied invalid file_id");

    // A batch stops at its first failure.
    std::vector<Entry> batch{*file(*storage, "d1_" + b, "b.txt"), *file(*storage, "d1_missing", "m"),
                             *file(*storage, "d1_" + a, "c.txt")};
    auto moved = run(storage->move_entries(batch, *root));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), CoreError::aliyun_drive("NotFound.File", "The resource file cannot be found."));
    // One request from the single move above, one for b and one for the missing file make three. A
    // fourth would mean the batch had gone on to the last entry.
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/move").size(), 3u);
    // An empty batch succeeds.
    EXPECT_TRUE(run(storage->move_entries({}, *root)));

    // An entry with custom data goes on its own, and its failure is kept.
    auto linked = file(*storage, "d1_gone", "g");
    linked->set_optional_text(TextCell::CustomData, "link");
    std::vector<Entry> with_link{*linked, *file(*storage, "d1_" + b, "b.txt")};
    // The linked entry fails because d1_gone does not exist, yet b is still removed. The caller
    // gets an error even though part of the work was done, and must not read it as "nothing
    // changed".
    auto deleted = run(storage->delete_entries(with_link, false));
    ASSERT_FALSE(deleted);
    EXPECT_FALSE(fake_.item(b));
    // One request for the linked entry on its own and one for b. The false passed above sends both
    // to the recycle bin.
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/recyclebin/trash").size(), 2u);
    // Passing true uses the delete endpoint instead of the recycle bin.
    ASSERT_TRUE(run(storage->delete_by_id("d1_" + a, true)));
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/delete").size(), 1u);
    EXPECT_FALSE(run(storage->delete_by_id("nounderscore", true)));
}

// A link carries its expiry twice, as a field and inside the URL, and both readings must agree so
// that a bare URL can be dated later.
TEST_F(AliyunOperations, DownloadLinksAndReads) {
    const auto a = fake_.add_file("d1", "root", "a.txt", "hello world");
    auto storage = signed_in();
    auto link = run(storage->get_download_url(*file(*storage, "d1_" + a, "a.txt")));
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_TRUE(link->expire_time);
    EXPECT_EQ(storage->download_url_expiry(link->url), link->expire_time);
    // Links are requested for 14400 seconds, which is four hours.
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/openFile/getDownloadUrl")[0].body,
              R"({"drive_id":"d1","file_id":")" + a + R"(","expire_sec":14400})");
    // The url and expiration members alone do not make a complete reply, so the call fails and
    // hands out no half-filled link.
    fake_.script("/adrive/v1.0/openFile/getDownloadUrl",
                 {FakeResponse::json(200, {{"url", "http://x/"}, {"expiration", "e"}})});
    auto incomplete = run(storage->get_download_url(*file(*storage, "d1_" + a, "a.txt")));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().kind(), ErrorKind::InvalidJsonString);
}

// Covers memberships, space and original paths. Scripted replies stand in for the fake's normal
// ones where an edge case is needed.
TEST_F(AliyunOperations, AccountFigures) {
    const auto docs = fake_.add_folder("r1", "root", "Docs");
    const auto a = fake_.add_file("r1", docs, "a.txt", "A");
    const auto b = fake_.add_file("d1", "root", "b.txt", "B");
    auto storage = signed_in();
    auto memberships = run(storage->get_cloud_memberships());
    ASSERT_TRUE(memberships);
    // One reply yields two memberships: first the account's own level, then the third-party one.
    ASSERT_EQ(memberships->size(), 2u);
    EXPECT_EQ((*memberships)[0].name, "member");
    EXPECT_EQ((*memberships)[0].level, "20TB");
    EXPECT_EQ((*memberships)[0].expire_time, kUnixEpochFileTime + 1700000000ULL * kFileTimeTicksPerSecond);
    EXPECT_EQ((*memberships)[1].name, "ThirdParty");
    EXPECT_EQ((*memberships)[1].level, "Normal");
    // An expiry equal to the Unix epoch is still a value, unlike the absent expiry checked further
    // down.
    EXPECT_EQ((*memberships)[1].expire_time, kUnixEpochFileTime);

    // A time beyond FILETIME gives none; a missing third-party flag "n/a".
    fake_.script("/v1.0/user/getVipInfo",
                 {FakeResponse::json(200, {{"identity", "member"}, {"expire", 18446744073709551615ULL}})});
    // The scripted expiry is the largest unsigned 64-bit number. It can be read, but turning
    // seconds into ticks would overflow, so the membership is kept without an expiry. The missing
    // level becomes an empty string.
    auto far = run(storage->get_cloud_memberships());
    ASSERT_TRUE(far);
    EXPECT_FALSE((*far)[0].expire_time);
    EXPECT_EQ((*far)[0].level, "");
    EXPECT_EQ((*far)[1].level, "n/a");
    EXPECT_FALSE((*far)[1].expire_time);

    auto root = folder(*storage, storage->root_id(), "");
    // The figures are total, used and free, with free worked out as 1000 - 100 = 900.
    EXPECT_EQ(run(storage->get_space_info(*root)), (vfs::provider::SpaceInfo{1000, 100, 900}));
    fake_.script("/adrive/v1.0/user/getSpaceInfo",
                 {FakeResponse::json(200, {{"personal_space_info", {{"used_size", 2000}, {"total_size", -1}}}})});
    // A total of -1 counts as 0, and free stops at 0 where the subtraction would give -2000.
    EXPECT_EQ(run(storage->get_space_info(*root)), (vfs::provider::SpaceInfo{0, 2000, 0}));

    auto in_resource = run(storage->get_file_detail_properties(*file(*storage, "r1_" + a, "a.txt")));
    ASSERT_TRUE(in_resource);
    // Paths on another drive start with that drive's folder name, matching where the file appears
    // under the root. Files on the default drive get no prefix.
    EXPECT_EQ(in_resource->path, "/资源库/Docs/a.txt");
    auto in_default = run(storage->get_file_detail_properties(*file(*storage, "d1_" + b, "b.txt")));
    ASSERT_TRUE(in_default);
    EXPECT_EQ(in_default->path, "/b.txt");
}

// Restores an account from a saved record with an outdated drive id and expiry times of zero. The
// first listing then has to renew the token and load the drive ids, and the second must reuse
// them.
TEST_F(AliyunOperations, DriveIdsLoadOnceForRestoredAccounts) {
    fake_.accept_access_token("at-0");
    auto storage = AliyunDriveOpenAPI::restored("u-100", {"rt-0", "old", 0, 0}, fake_.endpoints());
    // Until the drive ids are loaded, the root id is built from the saved record.
    EXPECT_EQ(storage->root_id(), "old_root");
    EXPECT_EQ(storage->user_name(), "");
    // The clone shares its state with the original: the requests go through the copy, while the
    // new drive id is read back from storage.
    auto copy = storage->clone_box();
    auto listed = run(copy->get_subfiles(*folder(*copy, "d1_root", "")));
    ASSERT_TRUE(listed);
    // The first request renewed the token; the new default drive is kept.
    EXPECT_EQ(fake_.issued_access_tokens().size(), 1u);
    EXPECT_EQ(storage->get_login_info().default_drive_id, "d1");
    EXPECT_TRUE(storage->drive_ids_loaded());
    (void)run(copy->get_subfiles(*folder(*copy, "d1_root", "")));
    EXPECT_EQ(fake_.server().requests("POST", "/adrive/v1.0/user/getDriveInfo").size(), 1u);
    // The account's name is matched with regard to case; the two calls differ in one capital
    // letter.
    EXPECT_TRUE(storage->is_same_api("阿里云盘Open", "u-100"));
    EXPECT_FALSE(storage->is_same_api("阿里云盘open", "u-100"));
}

// ---- the conformance suite -----------------------------------------------------------

struct ServedAliyun {
    // Declared before the storage, so it is destroyed after it and the endpoints outlive the
    // storage that uses them.
    FakeAliyunDrive fake;
    std::shared_ptr<AliyunDriveOpenAPI> storage;
};

// Each call of setup builds its own fake, account and work folder, so cases share no files.
ConformanceTarget aliyun_target() {
    ConformanceTarget target;
    target.name = "FakePlatform";
    target.setup = [] {
        auto served = std::make_shared<ServedAliyun>();
        served->fake.accept_access_token("at-0");
        served->storage = AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", 7200, served->fake.endpoints());
        // Throws because gtest's ASSERT macros need a function returning void, and this lambda
        // returns a setup.
        if (auto ready = block_on(served->storage->init()); !ready) throw std::runtime_error(ready.error().display());
        const auto work = served->fake.add_folder("d1", "root", "work");
        // Points at the storage but shares ownership of the whole ServedAliyun, so the fake stays
        // alive for as long as the provider is held.
        vfs::provider::SharedProvider storage(served, served->storage.get());
        auto workdir = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("d1_" + work, "work", FileType::Directory), *served->storage));
        return ConformanceSetup{storage, workdir};
    };
    // These are plain strings, so the compiler will not catch a misspelt or outdated name.
    target.unsupported = {
        "create_tmp_local_file",
        "load_tmp_local_file",
        "lazy_read",
        "read",
        "write",
        "truncate",
        "copy",
        "add_offline_files",
        "remove_offline_files",
        "get_offline_files",
        "get_offline_files_by_path",
        "add_shared_link",
        "logout",
        "start_cloud_event_listene_in_background",
        "start_cloud_event_listener",
        "stop_cloud_event_listener",
        "load_cloud_events",
    };
    return target;
}

TAVRIN_PROVIDER_CONFORMANCE(AliyunDriveOpenAPI, aliyun_target());

}  // namespace
}  // namespace cloudapi::testing
