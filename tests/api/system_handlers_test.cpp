// The system handlers called in the test process, where their effects on
// the process-wide objects can be seen directly: the user-name mask, the
// folder check of the settings, the speed limiters, the directory cache's
// expiry and tables (in memory and in its database), and the log listing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "cache/dir_cache/dir_cache.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "accounts/quilmar_client.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/error_status.hpp"
#include "grpc_server/handlers/log_list_handler.hpp"
#include "grpc_server/handlers/system_handlers.hpp"
#include "grpc_server/handlers/system_info_handlers.hpp"
#include "grpc_server/settings_folder_check.hpp"
#include "grpc_server/timestamp.hpp"
#include "grpc_server/user_name_mask.hpp"
#include "http_client/http_client.hpp"
#include "vfs/path_index.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "settings/system_settings.hpp"
#include "tavrin.pb.h"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::quilmar_client;
using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::DbRow;
using cloudapi::cache::dir_cache::dir_cache;
using cloudapi::cache::dir_cache::init_dir_cache;
using cloudapi::cache::dir_cache::kExpiredInsertTime;
using cloudapi::http_client::HttpClientPool;
using cloudapi::http_client::http_client_pool;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::StartupStatus;
using cloudapi::kit::Throttler;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::current_process_id;
using cloudapi::kit::get_startup_status;
using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::set_startup_status;
using cloudapi::kit::set_throttler_rate;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::OpenFile;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::path_index;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::fs::new_process_info;

namespace {

namespace fs = std::filesystem;
using grpc_server::CallResult;

// Calls the registered handlers directly, without a network, and compares their replies with the
// process-wide objects they act on. call() finds a handler by method name and waits for its
// result, and reply() unpacks the message; some tests use the functions behind the handlers
// instead. Settings, start-up state, speed limiters and caches are shared by the whole process, so
// several tests put back what they change. The directory cache fixture builds the same four
// listings before each of its tests, in memory and in the database.
grpc_server::Service& system_service() {
    static grpc_server::Service service;
    static const bool registered = (grpc_server::handlers::register_system_handlers(service), true);
    (void)registered;
    return service;
}

// Hands the handler its own copy of the request and blocks until the result is there. New() and
// CopyFrom() work through the base class, so one function serves every request type, and the
// caller can change and resend its message afterwards.
CallResult call(const std::string& method, const google::protobuf::Message& request) {
    const auto* handler = system_service().unary(method);
    EXPECT_NE(handler, nullptr) << method;
    grpc_server::CallRequest call_request;
    call_request.message.reset(request.New());
    call_request.message->CopyFrom(request);
    return block_on((*handler)(std::move(call_request)));
}

// A failed call is recorded as a test failure and gives a default M, so the comparisons after it
// still run. The cast is unchecked: M must be the very message type that the method answers with.
template <class M>
M reply(const CallResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? static_cast<const M&>(*result->message) : M();
}

// Gives an empty folder such as system-handlers-4711/logs below the temporary directory; the
// process id keeps parallel runs apart. Asking for the same name again deletes what the earlier
// call left there.
fs::path scratch_folder(const std::string& name) {
    auto folder =
        fs::temp_directory_path() / ("system-handlers-" + std::to_string(::getpid())) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

TEST(UserNameMask, KeepsFourBytesAtEachEndOfLongNames) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Up to eight bytes are shown whole; nine are the first to be masked, which hides only the 5
    // of 123456789. In the last case five characters of three bytes each make 15 bytes: four bytes
    // from either end cut into a second character, so one whole character is left on each side.
    const std::vector<Case> cases = {
        {"", ""},
        {"12345678", "12345678"},
        {"123456789", "1234***6789"},
        {"someone@example.com", "some***.com"},
        // A character cut by the fourth byte from either end is hidden whole.
        {"abc\xC3\xA9" "defghij", "abc***ghij"},
        {"abcdefg\xE2\x82\xAC" "xyz", "abcd***xyz"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99",
         "\xE6\x97\xA5***\xE3\x81\x99"},
    };
    for (const auto& c : cases) {
        const std::string shown = grpc_server::mask_user_name(c.name);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_TRUE(is_valid_utf8(shown)) << c.name;
    }
}

TEST(SystemInfoHandler, ReportsStartUpStateAndTheMaskedUserName) {
    const StartupStatus before = get_startup_status();
    QuilmarClient& client = quilmar_client();
    struct Case {
        std::optional<std::string> user;
        bool ready;
        bool failed;
        std::optional<std::string> message;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, false, false, "Upgrading database"},
             {"someone@example.com", false, true, "account service unreachable"},
             {"short", true, false, std::nullopt}}) {
        set_startup_status(c.ready, c.failed, c.message);
        if (c.user) {
            client.set_account_user_name(*c.user);
            client.set_account_password("secret");
        } else {
            client.clear_login_state();
        }
        const auto info =
            reply<tavrin::SystemInfoResult>(call("GetSystemInfo", google::protobuf::Empty()));
        EXPECT_EQ(info.is_logged_in(), c.user.has_value());
        EXPECT_EQ(info.user_name(), c.user ? grpc_server::mask_user_name(*c.user) : "");
        EXPECT_EQ(info.is_system_ready(), c.ready);
        // The field has to be present even when it is false, so a client can tell "no error" from
        // "not reported".
        EXPECT_TRUE(info.has_has_error());
        EXPECT_EQ(info.has_error(), c.failed);
        EXPECT_EQ(info.has_system_message(), c.message.has_value());
        EXPECT_EQ(info.system_message(), c.message.value_or(""));
    }
    client.clear_login_state();
    set_startup_status(before.ready, before.failed, before.message);
}

TEST(SettingsFolderCheck, RefusesSystemFoldersAndRelativePaths) {
    const fs::path scratch = scratch_folder("folders");
    // Never created, so the check has to work on a folder that may not exist. It shows that the
    // data folder is let through below /var/lib, where its neighbour /var/lib/other is refused.
    const fs::path data_dir = "/var/lib/tavrin-data";
    fs::create_directory_symlink("/etc", scratch / "to-etc");
    // From the scratch folder up to "/" by "..", however deep it lies.
    const fs::path below_root = scratch.relative_path();
    // For a scratch folder /tmp/x/folders the relative path has three parts, so three ".." lead
    // back to / and the result is /tmp/x/folders/../../../etc. A path that begins with an accepted
    // folder must still be refused for where it leads.
    fs::path climbed_to_etc = scratch;
    for (auto depth = std::distance(below_root.begin(), below_root.end()); depth > 0; --depth) {
        climbed_to_etc /= "..";
    }
    climbed_to_etc /= "etc";
    struct Case {
        fs::path folder;
        bool accepted;
    };
    // Some refused paths reach a system folder by a detour: data_dir/../dpkg is /var/lib/dpkg, and
    // to-etc/cron.d is /etc/cron.d by way of the symbolic link.
    const std::vector<Case> cases = {
        {scratch / "temp", true},
        {scratch / "not" / "there" / "yet", true},
        {data_dir, true},
        {data_dir / "temp", true},
        {"/srv/tavrin", true},
        {"/", false},
        {"/etc", false},
        {"/etc/", false},
        {"/usr/local/tavrin", false},
        {"/lib", false},
        {"/lib64/x", false},
        {"/var", false},
        {"/var/lib/other", false},
        {"/var/log", false},
        {"/proc/self", false},
        {"/sys/kernel", false},
        {"/dev/shm", false},
        {"/boot", false},
        {"/run/user", false},
        {climbed_to_etc, false},
        {data_dir / ".." / "dpkg", false},
        {scratch / "to-etc" / "cron.d", false},
        {"relative/temp", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto refusal =
            grpc_server::refuse_settings_folder("temp_file_location", c.folder, data_dir);
        EXPECT_EQ(!refusal.has_value(), c.accepted) << c.folder << ": " << refusal.value_or("");
        if (refusal) {
            EXPECT_TRUE(refusal->starts_with("temp_file_location must ")) << *refusal;
        }
    }
}

TEST(LogFileList, AFolderThatCannotBeReadIsAnIoError) {
    const auto listed = grpc_server::handlers::list_log_files(scratch_folder("logs") / "missing");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(grpc_server::error_to_status(listed.error()).code,
              grpc_server::StatusCode::Internal);
}

TEST(SettingsHandlers, SpeedLimitsFollowTheSettingsOnEveryCall) {
    HttpClientPool& pool = http_client_pool();
    auto limit = [](Throttler& throttler) { return throttler.fields().max_bytes_per_time_span; };

    tavrin::SystemSettings speeds;
    speeds.set_max_download_speed_k_bytes_per_second(100);
    speeds.set_max_upload_speed_k_bytes_per_second(2.5);
    ASSERT_TRUE(call("SetSystemSettings", speeds));
    // The settings count in units of 1024 bytes: 100 * 1024 = 102400 and 2.5 * 1024 = 2560.
    EXPECT_EQ(limit(pool.download_throttler()), 102400.0);
    EXPECT_EQ(limit(pool.upload_throttler()), 2560.0);

    // A request without speeds puts limiters that drifted back in line.
    set_throttler_rate(pool.download_throttler(), 1.0);
    set_throttler_rate(pool.upload_throttler(), 1.0);
    // No speed field is set here, so the stored 100 and 2.5 stay valid and the handler applies
    // them again over the 1.0 written above.
    ASSERT_TRUE(call("SetSystemSettings", tavrin::SystemSettings()));
    EXPECT_EQ(limit(pool.download_throttler()), 102400.0);
    EXPECT_EQ(limit(pool.upload_throttler()), 2560.0);

    // A zero that is set differs from a field left out: it replaces the stored speed and takes the
    // limiter to 0, while the empty request above kept the old values.
    tavrin::SystemSettings unlimited;
    unlimited.set_max_download_speed_k_bytes_per_second(0);
    unlimited.set_max_upload_speed_k_bytes_per_second(0);
    ASSERT_TRUE(call("SetSystemSettings", unlimited));
    EXPECT_EQ(limit(pool.download_throttler()), 0.0);
}

TEST(SettingsHandlers, AStoredFolderSentBackUnchangedPassesTheFolderCheck) {
    const SystemSettings before = get_system_settings();
    // Written past the handler, so no folder check takes place here, and the handler then meets a
    // stored folder that it did not accept itself.
    update_system_settings([](SystemSettings& s) { s.temp_file_location = "/var/lib/legacy"; });

    tavrin::SystemSettings round_trip;
    round_trip.set_temp_file_location("/var/lib/legacy");
    round_trip.set_upload_delay_secs(21);
    EXPECT_TRUE(call("SetSystemSettings", round_trip));
    EXPECT_EQ(get_system_settings().upload_delay_secs, 21u);

    // A folder that differs from the stored one is checked and refused. The upload delay of 22
    // sent along with it must not be stored either, so the setting stays at 21.
    round_trip.set_temp_file_location("/var/lib/other");
    round_trip.set_upload_delay_secs(22);
    const auto refused = call("SetSystemSettings", round_trip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, grpc_server::StatusCode::InvalidArgument);
    EXPECT_EQ(get_system_settings().upload_delay_secs, 21u);

    update_system_settings([&](SystemSettings& s) { s = before; });
}

// Listings of a fake account at /acc in the process-wide directory cache,
// with its database in a folder of its own:
//   /acc: a, ab     /acc/a: b, f.txt, g.txt     /acc/a/b: h.txt     /acc/ab: i.txt
class DirCacheHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        enable_file_logging();
        // The process-wide cache opens its database once: every test shares
        // that file and starts from empty tables.
        static const fs::path shared_folder = scratch_folder("dir-cache");
        folder = shared_folder;
        saved = get_system_settings();
        // Has to come before init_dir_cache(), which opens the database in the folder that the
        // settings name. The 40 seconds are the lifetime that the table test expects for /acc/ab.
        update_system_settings([&](SystemSettings& s) {
            s.dir_cache_persistence = true;
            s.dir_cache_persistence_location = folder;
            s.dir_cache_ttl_secs = 40;
        });
        if (!dir_cache().has_pool()) {
            block_on(init_dir_cache());
        }
        ASSERT_TRUE(dir_cache().has_pool());
        // A connection of the test's own, beside the cache's pool, clears out rows from earlier
        // tests before the merges below add new ones.
        auto db = DbConnection::open(folder / "dir_cache.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("DELETE FROM cached_item"));
        ASSERT_TRUE(db->execute("DELETE FROM files"));
        fake = std::make_shared<FakeProvider>();
        registration.emplace(fake, "/acc");
        root = std::make_shared<Entry>(Entry::new_root());
        acc = entry("acc", "acc", FileType::Directory, *root);

        // The names make /acc/a a text prefix of /acc/ab without being its parent, which catches
        // code that compares paths as plain strings.
        auto a = entry("a", "a", FileType::Directory, *acc);
        auto ab = entry("ab", "ab", FileType::Directory, *acc);
        auto b = entry("b", "b", FileType::Directory, *a);
        // Kept in a member, so this entry has an owner outside the listing and counts as
        // referenced; g.txt, made in place below, has none.
        held = entry("f", "f.txt", FileType::RegularFile, *a);
        // One merge for each folder gives four stored rows, the number the tests count on.
        merge("/acc", {a, ab});
        merge("/acc/a", {b, held, entry("g", "g.txt", FileType::RegularFile, *a)});
        merge("/acc/a/b", {entry("h", "h.txt", FileType::RegularFile, *b)});
        merge("/acc/ab", {entry("i", "i.txt", FileType::RegularFile, *ab)});
    }

    void TearDown() override {
        // The listings leave the process-wide cache while the fake account is still registered,
        // and the next SetUp finds none below /acc.
        dir_cache().remove_cached_listings_under(VPath("/acc"));
        update_system_settings([&](SystemSettings& s) { s = saved; });
        registration.reset();
    }

    // Builds an entry that is not yet in a listing. set_parent() ties it to its parent, and that
    // tie counts as a use of the parent: h.txt keeps b referenced.
    EntryPtr entry(const std::string& id, const std::string& name, FileType type,
                   const Entry& parent) {
        const FileTime time = 130000000000000000;
        auto made = std::make_shared<Entry>(
            Entry::make(EntryAttr::make(id, name, type, time, time, time), *fake));
        made->set_parent(parent);
        return made;
    }

    // Puts a listing into the cache, then joins the writes it left pending, so the rows are in the
    // database before this returns. Without the wait, a test reading through its own connection
    // could find a folder missing.
    void merge(const std::string& path, std::vector<EntryPtr> children) {
        block_on(dir_cache().insert_entries_with_cached_item_into_db_internal(
            VPath(path), std::move(children), false, false, false));
        if (auto item = dir_cache().get_item(VPath(path))) {
            for (const auto& writer : item->pending_writes) {
                (void)block_on(writer.join());
            }
        }
    }

    // insert_time of each stored folder below /acc.
    std::map<std::string, std::int64_t> stored_times() {
        std::map<std::string, std::int64_t> times;
        auto db = DbConnection::open(folder / "dir_cache.sqlite");
        EXPECT_TRUE(db);
        auto rows = db->query("SELECT path, insert_time FROM cached_item", {}, false);
        EXPECT_TRUE(rows);
        for (const auto& row : rows.value_or(std::vector<DbRow>{})) {
            times[std::get<std::string>(row.at(0))] = std::get<std::int64_t>(row.at(1));
        }
        return times;
    }

    fs::path folder;
    SystemSettings saved;
    std::shared_ptr<FakeProvider> fake;
    std::optional<ScopedRegistration> registration;
    EntryPtr root;
    EntryPtr acc;
    EntryPtr held;
};

TEST_F(DirCacheHandlers, ForcedExpiryReachesTheFolderAndItsSubtreeOnly) {
    ASSERT_EQ(stored_times().size(), 4u);
    EXPECT_EQ(block_on(grpc_server::handlers::count_persisted_folders()), 4u);

    tavrin::FileRequest expire;
    expire.set_path("/acc/a");
    ASSERT_TRUE(call("ForceExpireDirCache", expire));

    const auto table =
        reply<tavrin::DirCacheTableResult>(call("GetDirCacheTable", google::protobuf::Empty()))
            .dir_cache_table();
    const auto stored = stored_times();
    const auto epoch = grpc_server::timestamp_from_filetime(kExpiredInsertTime);
    for (const auto& [path, expired] : std::vector<std::pair<std::string, bool>>{
             {"/acc/a", true}, {"/acc/a/b", true}, {"/acc/ab", false}, {"/acc", false}}) {
        ASSERT_TRUE(table.contains(path)) << path;
        const auto& time = table.at(path).cache_time();
        // An expired folder shows kExpiredInsertTime in memory, converted to a timestamp above,
        // while its database row holds 0, so the two stores are checked separately.
        EXPECT_EQ(time.seconds() == epoch.seconds() && time.nanos() == 0, expired) << path;
        ASSERT_TRUE(stored.contains(path)) << path;
        EXPECT_EQ(stored.at(path) == 0, expired) << path;
    }
}

TEST_F(DirCacheHandlers, TablesShowLifetimesAndHeldChildren) {
    tavrin::SetDirCacheTimeRequest lifetime;
    lifetime.set_path("/acc/a");
    // Set on /acc/a alone, the 600 seconds also hold for /acc/a/b below it; /acc/ab keeps the 40
    // from SetUp.
    lifetime.set_dir_cach_time_to_live_secs(600);
    ASSERT_TRUE(call("SetDirCacheTimeSecs", lifetime));

    const auto table =
        reply<tavrin::DirCacheTableResult>(call("GetDirCacheTable", google::protobuf::Empty()))
            .dir_cache_table();
    for (const char* path : {"/acc/a", "/acc/a/b", "/acc/ab"}) {
        ASSERT_TRUE(table.contains(path)) << path;
    }
    EXPECT_EQ(table.at("/acc/a").dir_cache_time_to_live_secs(), 600u);
    EXPECT_EQ(table.at("/acc/a/b").dir_cache_time_to_live_secs(), 600u);
    EXPECT_EQ(table.at("/acc/ab").dir_cache_time_to_live_secs(), 40u);
    // b is held by its own children (their parent), f.txt by the test.
    EXPECT_EQ(table.at("/acc/a").referenced_count(), 2u);
    EXPECT_EQ(table.at("/acc/a/b").referenced_count(), 0u);

    struct Case {
        std::string path;
        std::vector<std::string> held;
    };
    // The order of the held paths counts as well. The form acc//a/ names the same folder as
    // /acc/a. A file, a folder without held children and an unknown path answer with an empty
    // list, not an error: reply() would record a failed call.
    for (const auto& c : std::vector<Case>{{"/acc/a", {"/acc/a/b", "/acc/a/f.txt"}},
                                           {"acc//a/", {"/acc/a/b", "/acc/a/f.txt"}},
                                           // A backslash is part of a name.
                                           {"\\acc\\a\\", {}},
                                           {"/acc/a/b", {}},
                                           {"/acc/a/f.txt", {}},
                                           {"/acc/none", {}}}) {
        tavrin::FileRequest request;
        request.set_path(c.path);
        const auto paths = reply<tavrin::StringList>(call("GetReferencedEntryPaths", request));
        EXPECT_EQ(std::vector<std::string>(paths.values().begin(), paths.values().end()), c.held)
            << c.path;
    }

    // Sends the path without a lifetime, which is not the same as a lifetime of zero. Other tests
    // of the fixture use /acc/a too and should not meet the 600 seconds.
    lifetime.clear_dir_cach_time_to_live_secs();
    ASSERT_TRUE(call("SetDirCacheTimeSecs", lifetime));
}

TEST_F(DirCacheHandlers, OpenHandlesAndThePathIndexAreListed) {
    const EntryPtr folder_entry = entry("a", "a", FileType::Directory, *acc);
    const std::uint64_t file_fh = fh_table().next_fh();
    const std::uint64_t dir_fh = fh_table().next_fh();
    fh_table().insert(file_fh, OpenFile{new_process_info("GRPC Client"), held});
    fh_table().insert(dir_fh, OpenFile{new_process_info("GRPC Client"), folder_entry});
    // No listing holds this path, so finding it in the temp file table below shows that the table
    // is filled from the index.
    path_index().insert(VPath("/acc/a/new.txt"), held);

    // Compared as a prefix: what stands between the second "process:" and the path at the end is
    // not checked. The pid is this process's own because the handles are opened here.
    const std::string process = "process: ProcessInfo { pid: " +
                                std::to_string(current_process_id()) +
                                ", extra_info: Some(\"GRPC Client\") } process:";
    for (const bool include_dir : {false, true}) {
        tavrin::GetOpenFileTableRequest request;
        request.set_include_dir(include_dir);
        const auto table = reply<tavrin::OpenFileTableResult>(call("GetOpenFileTable", request));
        ASSERT_TRUE(table.open_files().contains(file_fh));
        const std::string& text = table.open_files().at(file_fh);
        EXPECT_TRUE(text.starts_with(process)) << text;
        EXPECT_TRUE(text.ends_with(" path:/acc/a/f.txt")) << text;
        EXPECT_EQ(table.open_files().contains(dir_fh), include_dir);
    }

    const auto temp =
        reply<tavrin::TempFileTableResult>(call("GetTempFileTable", google::protobuf::Empty()));
    const std::vector<std::string> paths(temp.paths().begin(), temp.paths().end());
    EXPECT_EQ(temp.count(), paths.size());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/acc/a/new.txt"), paths.end());

    // The tables outlive the test and share ownership of both entries, so handles left in would
    // keep them alive and listed for later tests.
    fh_table().remove(file_fh);
    fh_table().remove(dir_fh);
    path_index().remove(VPath("/acc/a/new.txt"));
}

TEST_F(DirCacheHandlers, RunningInfoCountsStoredFoldersOnlyWhilePersisted) {
    auto running = [] {
        return reply<tavrin::RunningInfoResult>(call("GetRunningInfo", google::protobuf::Empty()));
    };
    const auto persisted = running();
    EXPECT_EQ(persisted.db_dir_cache_count(), 4u);
    // SetUp emptied the tables, so the stored count is exact; the memory cache may hold listings
    // from elsewhere in the process, hence at least four.
    EXPECT_GE(persisted.dir_cache_count(), 4u);
    EXPECT_GT(persisted.memory_usage_kb(), 0u);

    // Changed directly, not through SetSystemSettings, which would also empty the tables, as the
    // next test shows. The count has to drop to 0 because of the setting alone.
    update_system_settings([](SystemSettings& s) { s.dir_cache_persistence = false; });
    const auto memory_only = running();
    EXPECT_EQ(memory_only.db_dir_cache_count(), 0u);
    EXPECT_EQ(memory_only.dir_cache_count(), persisted.dir_cache_count());
}

TEST_F(DirCacheHandlers, PersistenceSwitchedOffEmptiesTheDatabase) {
    // Without rows to begin with, the emptiness checked below would prove nothing.
    ASSERT_FALSE(stored_times().empty());
    tavrin::SystemSettings off;
    off.set_dir_cache_persistence(false);
    ASSERT_TRUE(call("SetSystemSettings", off));
    EXPECT_TRUE(stored_times().empty());
    EXPECT_EQ(block_on(grpc_server::handlers::count_persisted_folders()), 0u);
    // The listings in memory stay.
    EXPECT_TRUE(dir_cache().get_item(VPath("/acc/a")));
}

}  // namespace
}  // namespace cloudapi::testing
