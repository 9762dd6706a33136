// The cloud events of a saved 115 web account through the real executable:
// the activity host (a fake) reports a folder made, a file put into it, a
// folder renamed and a file deleted; one SyncFileChangesFromCloud applies
// them to the directory cache the account's folder was left in, a second
// within the minute is refused, and the listener starts and stops over the
// API. Where FUSE mounts can be made, ls through a mount shows the cloud's
// state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "storages/api115/cloud115_api.hpp"
#include "support/fake_115web.hpp"
#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "support/fake_http_server.hpp"
#include "support/fuse_mounts.hpp"
#include "support/seeded_listing.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace {

using cloudapi::vfs::entry::EntryData;
using cloudapi::vfs::entry::FileType;

using api_test::RunningService;
using api_test::ScopedEnv;
using namespace cloudapi;
using cloudapi::testing::FakeHttpServer;
using cloudapi::testing::FakeResponse;
using nlohmann::json;

// The time up to which the account's events count as already read. The four activities below fall
// 10 to 40 seconds after it, so a sync has to take in all of them.
constexpr std::uint64_t kReadPoint = 1700000000;

std::shared_ptr<cloudapi::storages::api115::Cloud115API> saved_events_account() {
    return cloudapi::testing::cookie_session_account({{"CID", "a1"}, {"UID", "5151_A1_2"}, {"SEID", "b2"}, {"KID", "c3"}}, nullptr);
}

// "/115" holds hello.bin (f1) and docs (d1, empty) as an earlier run cached them.
void seed_listing(const std::filesystem::path& home, const std::string& uid) {
    EntryData file;
    file.api_name = "115";
    file.api_user = uid;
    file.create_time = file.access_time = file.write_time = 1690000000;
    file.id = "f1";
    file.name = file.original_name = "hello.bin";
    file.size = 5;
    file.file_type = static_cast<std::int64_t>(FileType::RegularFile);
    // The folder starts as a copy of the file, so the account, the three times and any field set
    // above carry over. Each field in which a folder differs must be set again here, or it would
    // keep the file's value.
    EntryData folder = file;
    folder.id = "d1";
    folder.name = folder.original_name = "docs";
    folder.size = 0;
    folder.file_type = static_cast<std::int64_t>(FileType::Directory);
    cloudapi::testing::seed_cached_listing(home, "/115", {file, folder}, {"/115/docs"});
}

// One entry of an activity. The record id and pick code are derived from the file id, so "f1"
// gives "rf1" and "pf1". In the calls below file_type is 0 for a folder and 1 for a file, while
// size and sha1 are the same for both.
json item(const std::string& id, const std::string& parent, const std::string& name, int file_type,
          std::uint64_t time) {
    return {{"id", "r" + id}, {"type", 1},          {"file_id", id},          {"parent_id", parent},
            {"file_name", name}, {"file_type", file_type}, {"file_size", 4},  {"sha1", "A"},
            {"pick_code", "p" + id}, {"update_time", time}, {"create_time", time}};
}

// The total is counted from items, so items must be a JSON array: for an object, size() would
// count its keys.
json activity(const std::string& type, std::uint64_t time, json items) {
    return {{"total", items.size()}, {"update_time", time}, {"source", "web"}, {"date", "2024-01-01"},
            {"behavior_type", type}, {"items", items}, {"relation_id", "r"}};
}

TEST(Cloud115WebEvents, ASyncAppliesTheCloudsChangesAndTheListenerStartsAndStops) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeHttpServer activity_host;
    // The list is not in time order: the deletion at +40 comes first. The upload's parent n1 is
    // itself made only by the new_folder activity ten seconds earlier, so the two depend on each
    // other.
    const json list = json::array({
        activity("delete_file", kReadPoint + 40, json::array({item("f1", "0", "hello.bin", 1, kReadPoint + 40)})),
        activity("new_folder", kReadPoint + 10, json::array({item("n1", "0", "newdir", 0, kReadPoint + 10)})),
        activity("upload_file", kReadPoint + 20, json::array({item("n2", "n1", "f.txt", 1, kReadPoint + 20)})),
        activity("folder_rename", kReadPoint + 30, json::array({item("d1", "0", "documents", 0, kReadPoint + 30)})),
    });
    // The reply is the same whatever the query says, so the start time is checked afterwards on
    // the recorded request.
    activity_host.on("GET", "/api/1.0/web/1.0/life/life_list",
                FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", ""},
                                         {"data", {{"list", list}, {"count", 4}}}}));

    RunningService service("cloud115-web-events");
    ScopedEnv activity_env("CLOUD115_ACTIVITY_URL", activity_host.base_url());
    // Persistence is on because the listing is seeded on disk before the process exists. A
    // lifetime of 86400 seconds is one day, so it doesn't run out during the test.
    cloudapi::testing::write_file(service.home() / "systemsettings.json",
                                  R"({"dir_cache_persistence": true, "dir_cache_ttl_secs": 86400, "max_preprocess_tasks": 2, "max_process_tasks": 2})");
    const auto account = saved_events_account();
    cloudapi::testing::save_accounts(service.home(), {{account, "/115"}});
    seed_listing(service.home(), account->uid());
    // The file name carries the same uid as the seeded entries, which ties both to the saved
    // account. The listener flag starts as false, so the script decides when listening begins.
    cloudapi::testing::write_file(service.home() / ("115_" + account->uid() + ".json"),
                                  "{\"last_check_event_time\":" + std::to_string(kReadPoint) +
                                      ",\"listen_cloud_events\":false}");

    service.start();
    const auto sync = service.python("cloud115_web_events", {{"PHASE", "sync"}});
    EXPECT_EQ(sync.exit_code, 0) << sync.output << "\nservice:\n" << service.run()->output();
    const auto asked = activity_host.requests("GET", "/api/1.0/web/1.0/life/life_list");
    // The script asks for two syncs, but the refused one must not reach the host. This is an
    // ASSERT because asked[0] is read next.
    ASSERT_EQ(asked.size(), 1u);
    // The query reaches back 600 seconds before the saved point: 1700000000 gives 1699999400.
    EXPECT_EQ(asked[0].query_value("start_time"), std::optional<std::string>(std::to_string(kReadPoint - 600)));
    EXPECT_EQ(asked[0].header("Cookie"), std::optional<std::string>(account->cookie_string()));
    // The whole text is compared. The saved point has moved to 1700000040, the time of the newest
    // activity although it stands first in the list, and the listener flag is false again after
    // the start and stop.
    EXPECT_EQ(cloudapi::testing::read_file(service.home() / ("115_" + account->uid() + ".json")),
              "{\"last_check_event_time\":" + std::to_string(kReadPoint + 40) + ",\"listen_cloud_events\":false}");

    // The mount uses the service that has just synced, so ls sees the changed cache. The MountDir
    // ends with this block, before the service is stopped.
    if (cloudapi::testing::fuse_usable()) {
        cloudapi::testing::MountDir mount(service.beside("mnt"));
        const auto ls = service.python("cloud115_web_events", {{"PHASE", "mount"}, {"MOUNT_DIR", mount.str()}});
        EXPECT_EQ(ls.exit_code, 0) << ls.output << "\nservice:\n" << service.run()->output();
    }
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
