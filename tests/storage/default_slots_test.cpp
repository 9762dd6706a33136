// The defaults of the storage interface, slot by slot, on a storage that
// defines only what every storage must.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "vfs/local_tmp_file.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;
using cloudapi::vfs::provider::CloudProvider;
using cloudapi::vfs::provider::EntryList;

namespace {

using cloudapi::testing::FakeProvider;

// Every override here is an identity value or an empty success, so any other slot called on this
// class runs the body inherited from CloudProvider. Adding an override for a slot that slot_cases
// covers would make that case test this class and not the default.
class MinimalProvider final : public CloudProvider {
public:
    std::string debug_text() const override { return "MinimalProvider"; }
    // The class holds no data, so a newly built instance is as good as a copy.
    std::unique_ptr<CloudProvider> clone_box() const override {
        return std::make_unique<MinimalProvider>();
    }
    // This string ends the expected texts of the form "... is not supported for Minimal", and
    // is_same_api and the create_file checks compare against it too. Changing it means changing
    // those literals.
    std::string api_name() const override { return "Minimal"; }
    std::string api_user() const override { return "u1"; }
    std::string user_name() const override { return "u1"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    // The deletes and the listing succeed without looking at their arguments, so no failure in
    // these tests can come from them.
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<EntryList>> get_subfiles(const Entry&) override { co_return EntryList{}; }
};

// The entry is bound to the given storage but gets no parent, which is why its path shows up as
// "/" in the corrupted-entry log check. Nothing is created on the storage.
Entry file_of(const CloudProvider& storage, std::string id) {
    return Entry::make(EntryAttr::make(std::move(id), "a.txt", FileType::RegularFile), storage);
}

// Folds results with different value types into one optional error, so that all slots fit the
// single call signature in SlotCase. The value of a successful result is dropped; nullopt stands
// for success.
template <class T>
std::optional<CoreError> error_of(const Result<T>& result) {
    // Success has to be ruled out first, so that error() is read only from a result that holds
    // one.
    if (result) return std::nullopt;
    return result.error();
}

struct SlotCase {
    const char* slot;
    // Runs the slot to its end, blocking on the task where the slot returns one, and reports just
    // the error. Provider and entry come in as arguments, so the lambdas need no captures.
    std::function<std::optional<CoreError>(CloudProvider&, const Entry&)> call;
    // None: the default succeeds.
    std::optional<std::string> text;
};

// The spans handed to write point into this vector and do not own it. At namespace scope it
// outlives any task that still holds such a span.
const std::vector<std::uint8_t> kBytes{0x90};

// Pairs a slot with the exact message of its default. The wording differs by slot: some say a bare
// "not supported", some end in "for this api", others end in the storage's api_name(). The two
// offline listings share one text. A new slot with a default needs a row here, with nullopt as the
// text if the default succeeds.
std::vector<SlotCase> slot_cases() {
    using S = CloudProvider;
    using E = const Entry&;
    return {
        {"load_from_messagepack", [](S& s, E) { return error_of(s.load_from_messagepack(kBytes)); },
         "not supported"},
        {"load_from_string", [](S& s, E) { return error_of(s.load_from_string("x")); },
         "not supported"},
        {"save_to_messagepack", [](S& s, E) { return error_of(s.save_to_messagepack()); },
         "not supported"},
        {"get_space_info", [](S& s, E e) { return error_of(block_on(s.get_space_info(e))); },
         "not supported"},
        {"create_folder", [](S& s, E e) { return error_of(block_on(s.create_folder(e, "x"))); },
         "not supported"},
        {"rename_entry", [](S& s, E e) { return error_of(block_on(s.rename_entry(e, "x", cloudapi::vfs::provider::NameTaken::MustBeFree))); },
         "not supported"},
        {"copy_entry", [](S& s, E e) { return error_of(block_on(s.copy_entry(e, e))); },
         "not supported"},
        {"move_entry", [](S& s, E e) { return error_of(block_on(s.move_entry(e, e, (e).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree))); },
         "not supported"},
        {"search", [](S& s, E e) { return error_of(block_on(s.search(e, "x"))); },
         "search is not supported"},
        {"get_download_url", [](S& s, E e) { return error_of(block_on(s.get_download_url(e))); },
         "not supported"},
        {"create_tmp_local_file",
         [](S& s, E) { return error_of(block_on(s.create_tmp_local_file(1, 0x102))); },
         "create_tmp_local_file is not supported for this api"},
        {"load_tmp_local_file",
         [](S& s, E) { return error_of(block_on(s.load_tmp_local_file("/tmp/x"))); },
         "load_tmp_local_file is not supported for this api"},
        {"lazy_read", [](S& s, E e) { return error_of(block_on(s.lazy_read(e, 0, 10))); },
         "lazy_read is not supported for Minimal"},
        {"read", [](S& s, E e) { return error_of(block_on(s.read(e, 1, 0, 10))); },
         "read is not supported for Minimal"},
        {"write",
         [](S& s, E e) {
             // The vector is wrapped in a span of const bytes explicitly; the span borrows kBytes
             // and copies nothing.
             return error_of(block_on(s.write(e, 1, 0, std::span<const std::uint8_t>(kBytes))));
         },
         "write is not supported for Minimal"},
        {"truncate", [](S& s, E e) { return error_of(block_on(s.truncate(e, 1, 0, 0))); },
         "truncate is not supported for Minimal"},
        {"copy", [](S& s, E) { return error_of(block_on(s.copy())); },
         "copy is not supported for Minimal"},
        {"get_file_detail_properties",
         [](S& s, E e) { return error_of(block_on(s.get_file_detail_properties(e))); },
         "get file detail properties is not supported for Minimal"},
        {"add_offline_files",
         [](S& s, E e) { return error_of(block_on(s.add_offline_files(e, {"magnet:x"}))); },
         "add_offline_files is not supported for Minimal"},
        {"remove_offline_files",
         [](S& s, E) { return error_of(block_on(s.remove_offline_files({"h"}, true))); },
         "remove_offline_files is not supported for Minimal"},
        {"get_offline_files", [](S& s, E) { return error_of(block_on(s.get_offline_files(1))); },
         "get_offline_files is not supported for Minimal"},
        {"get_offline_files_by_path",
         [](S& s, E e) { return error_of(block_on(s.get_offline_files_by_path(e, true))); },
         "get_offline_files is not supported for Minimal"},
        {"add_shared_link",
         [](S& s, E e) { return error_of(block_on(s.add_shared_link(e, "url", "pw"))); },
         "add_shared_link is not supported for Minimal"},
        {"logout", [](S& s, E) { return error_of(block_on(s.logout())); },
         "logout is not supported for Minimal"},
        {"start_cloud_event_listene_in_background",
         [](S& s, E) {
             // A null argument is enough, because the row expects the Unsupported error whatever
             // is passed.
             return error_of(block_on(s.start_cloud_event_listene_in_background(nullptr)));
         },
         "start_cloud_event_listene_in_background is not supported for Minimal"},
        {"start_cloud_event_listener",
         [](S& s, E) { return error_of(block_on(s.start_cloud_event_listener())); },
         "start_cloud_event_listener is not supported for Minimal"},
        {"stop_cloud_event_listener",
         [](S& s, E) { return error_of(block_on(s.stop_cloud_event_listener())); },
         "stop_cloud_event_listener is not supported for Minimal"},
        {"load_cloud_events", [](S& s, E) { return error_of(block_on(s.load_cloud_events(true))); },
         "load_cloud_events is not supported for Minimal"},
        // Defaults that succeed.
        {"open_file", [](S& s, E e) { return error_of(block_on(s.open_file(e, 1, 0))); },
         std::nullopt},
        {"close_file", [](S& s, E e) { return error_of(block_on(s.close_file(e, 1))); },
         std::nullopt},
        {"flush_file", [](S& s, E e) { return error_of(block_on(s.flush_file(e, 1))); },
         std::nullopt},
        {"throttle_download",
         [](S& s, E e) { return error_of(block_on(s.throttle_download(e, "http://x/"))); },
         std::nullopt},
        {"periodic_refresh", [](S& s, E) { return error_of(block_on(s.periodic_refresh(true))); },
         std::nullopt},
        {"on_api_removed", [](S& s, E) { return error_of(block_on(s.on_api_removed())); },
         std::nullopt},
        {"on_entry_created",
         [](S& s, E e) { return error_of(s.on_entry_created(std::make_shared<Entry>(e))); },
         std::nullopt},
    };
}

// One storage and one entry serve the whole table, so a default that changed either of them would
// be felt by the rows after it.
TEST(DefaultSlots, EachDefaultAnswersAsDocumented) {
    MinimalProvider storage;
    const Entry entry = file_of(storage, "id1");
    for (const auto& c : slot_cases()) {
        // The rows share the same assertion lines, so the slot name in the trace is what tells
        // which row failed.
        SCOPED_TRACE(c.slot);
        const auto error = c.call(storage, entry);
        if (!c.text) {
            // The streamed part is evaluated only when the expectation fails, and then error holds
            // a value, so the dereference is sound on the success path too.
            EXPECT_FALSE(error.has_value()) << error->display();
            continue;
        }
        // ASSERT leaves the test here if the slot wrongly succeeded, which keeps the two
        // dereferences below from touching an empty optional. The remaining rows are then not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ErrorKind::Unsupported);
        EXPECT_EQ(error->message(), *c.text);
    }
}

TEST(DefaultSlots, ValuesAndFlags) {
    MinimalProvider storage;
    const Entry entry = file_of(storage, "id1");
    // The list is built in full before the loop starts, so each of these slots is called even if
    // an early one answers true. A default that changes to true has to move out of the list.
    for (bool flag : {storage.is_cloud_account(), storage.skip_account_sync(),
                      storage.bypass_dir_cache(), storage.is_local(), storage.is_search(),
                      storage.supports_offline_task_list(entry), storage.file_report_flag(),
                      storage.supports_offline_download(), storage.supports_search(),
                      storage.supports_copy(), storage.supports_shared_link(entry),
                      storage.account_report_flag(), storage.is_deprecated(),
                      storage.supports_cloud_events(), storage.supports_login_reload(),
                      storage.reget_download_url_on_error(), storage.supports_random_write(),
                      storage.is_cloud_event_listener_running()}) {
        EXPECT_FALSE(flag);
    }
    // Unlike the flags above, the login check answers true by default, so a storage without its
    // own check counts as logged in.
    EXPECT_TRUE(block_on(storage.is_login_valid()));
    auto memberships = block_on(storage.get_cloud_memberships());
    ASSERT_TRUE(memberships);
    EXPECT_TRUE(memberships->empty());
    // A cookie is passed in on purpose: the default has to leave it out and return an empty list.
    auto headers = block_on(storage.download_request_headers(entry, {"c=1"}));
    ASSERT_TRUE(headers);
    EXPECT_TRUE(headers->empty());
    EXPECT_EQ(storage.download_url_expiry("http://x/"), std::nullopt);
    // The text is compared whole, so any change to the default user agent has to be repeated here.
    EXPECT_EQ(storage.user_agent(),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/118.0.0.0 Safari/537.36 Edg/118.0.2088.46");
    EXPECT_EQ(storage.downloader_config(), CloudAPIDownloaderConfig{});
    CloudAPIDownloaderConfig changed;
    changed.max_download_threads = 9;
    // The default setter drops its argument. After a config with 9 threads is set, the getter
    // still returns the built-in one, so a storage that wants adjustable settings must override
    // both.
    storage.set_downloader_config(changed);
    EXPECT_EQ(storage.downloader_config(), CloudAPIDownloaderConfig{});
    // Name and user must both match. "Minima" checks that a mere prefix of the name is refused.
    EXPECT_TRUE(storage.is_same_api("Minimal", "u1"));
    EXPECT_FALSE(storage.is_same_api("Minimal", "u2"));
    EXPECT_FALSE(storage.is_same_api("Minima", "u1"));

    auto shared = std::make_shared<Entry>(entry);
    auto expanded = block_on(storage.expand_entry(shared));
    ASSERT_TRUE(expanded);
    ASSERT_EQ(expanded->size(), 1u);
    // This compares pointers, so the default must hand back the very entry it was given and not an
    // equal copy.
    EXPECT_EQ(expanded->front(), shared);
}

// Other tests compare against a default-constructed config and would follow a changed default
// without notice. The literals here are what pin the values down.
TEST(DefaultSlots, DefaultConfigurationHasTheBuiltInValues) {
    const CloudAPIDownloaderConfig config;
    EXPECT_EQ(config.min_read_length_kb, 512u);
    EXPECT_EQ(config.default_read_length_kb, 2048u);
    EXPECT_EQ(config.max_buffer_pool_size_mb, 128u);
    EXPECT_EQ(config.max_queries_per_second, -1.0);
    EXPECT_FALSE(config.force_ipv4);
    EXPECT_EQ(config.max_download_threads, 2);
    EXPECT_EQ(config.max_upload_threads, 2);
    // Joined with ||, one expectation covers the three settings: it fails as soon as one of them
    // is set by default.
    EXPECT_FALSE(config.api_proxy || config.data_proxy || config.custom_ua_string);
}

// Equality here means the same client object. Two separate storages get one client for the same
// choice, while the general client and the download client of one storage stay distinct.
TEST(DefaultSlots, HttpClientsAreSharedPerChoice) {
    MinimalProvider a;
    MinimalProvider b;
    EXPECT_EQ(a.download_http_client(false), b.download_http_client(false));
    EXPECT_EQ(a.http_client(), b.http_client());
    EXPECT_NE(a.http_client(), a.download_http_client(false));
}

TEST(DefaultSlots, OpenFileRefusesACorruptedEntry) {
    // Logging has to be on before open_file runs, or the message looked for at the end would not
    // be in the text.
    cloudapi::testing::enable_file_logging();
    MinimalProvider storage;
    Entry entry = file_of(storage, "id1");
    // Set after construction through the entry's flag cell; the default open_file reads it and
    // refuses, although it succeeds for the same kind of entry in slot_cases.
    entry.set_shared_flag(FlagCell::Corrupted, true);
    auto opened = block_on(storage.open_file(entry, 1, 0));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CoreError(ErrorKind::InvalidData, "file corrupted"));
    // The "/" in the message is the entry's path: file_of sets no parent, and an entry without one
    // reports "/".
    EXPECT_NE(cloudapi::testing::logged_text().find("open / failed, file corrupted"),
              std::string::npos);
}

TEST(DefaultSlots, WriteWarnsOnEveryCall) {
    cloudapi::testing::enable_file_logging();
    MinimalProvider storage;
    const Entry entry = file_of(storage, "id1");
    const std::string line = "write is not implemented for api Minimal";
    // Counts the occurrences of the warning in the whole log by searching again from one past the
    // last hit. The log can hold lines from earlier tests, so callers compare differences and not
    // totals.
    const auto count = [&] {
        const std::string text = cloudapi::testing::logged_text();
        std::size_t n = 0;
        for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) {
            ++n;
        }
        return n;
    };
    // With 3 older warnings, for example, the checks below expect 4 after the first call and 5
    // after the second.
    const std::size_t before = count();
    // The warning comes with the call itself, before its task runs.
    auto task = storage.write(entry, 1, 0, std::span<const std::uint8_t>(kBytes));
    // Counted while the task is still waiting to be run. Were the warning moved into the task's
    // body, a lazily started task would not have logged it yet.
    EXPECT_EQ(count(), before + 1);
    // Running the task yields the error but no second warning; the final count of before + 2 would
    // expose an extra line.
    EXPECT_FALSE(block_on(std::move(task)));
    (void)block_on(storage.write(entry, 1, 0, std::span<const std::uint8_t>(kBytes)));
    EXPECT_EQ(count(), before + 2);
}

// ---- batch defaults, on a storage whose single operations record their calls ----

// Three files a, b, c at the top of a fresh fake account.
struct Batch {
    // Builds the account through the fake's helper functions, which leave calls() empty. The tests
    // compare that list exactly, so setup must not go through operations that the fake records.
    Batch() {
        for (const char* name : {"a", "b", "c"}) {
            ids.push_back(fake.add_file(fake.root_id(), name, "x"));
            // ids and entries grow together, so the same index names one file in both lists.
            entries.push_back(*fake.entry_of(ids.back()));
        }
        folder = fake.root_entry();
    }
    // As the first member it is destroyed last, after the entries and the folder taken from it.
    FakeProvider fake;
    std::vector<std::string> ids;
    std::vector<Entry> entries;
    EntryPtr folder;
};

// An empty batch is a success and not an error, and it must not reach a single operation, which
// the empty call list proves.
TEST(BatchDefaults, EmptyListsSucceedAndCallNothing) {
    Batch b;
    EXPECT_TRUE(block_on(b.fake.delete_entries({}, true)));
    EXPECT_TRUE(block_on(b.fake.rename_entries({})));
    EXPECT_TRUE(block_on(b.fake.copy_entries({}, *b.folder)));
    EXPECT_TRUE(block_on(b.fake.move_entries({}, *b.folder)));
    EXPECT_TRUE(b.fake.calls().empty());
}

TEST(BatchDefaults, StopAtTheFirstErrorAndReturnIt) {
    const CoreError boom(ErrorKind::GeneralFailure, "boom");
    struct Case {
        // Used twice: as the key for fail_on and as the first word of the recorded calls. It
        // therefore has to be the fake's name for the single operation, "delete" for instance, and
        // not the name of the batch method.
        const char* operation;
        std::function<VoidResult(Batch&)> run;
    };
    const std::vector<Case> cases = {
        {"delete", [](Batch& b) { return block_on(b.fake.delete_entries(b.entries, true)); }},
        {"rename_entry",
         [](Batch& b) {
             // Gives every file a new name, "a" becoming "a2", so that no rename asks for the name
             // the file already has.
             std::vector<std::pair<Entry, std::string>> renames;
             for (const auto& e : b.entries) renames.emplace_back(e, e.get_name() + "2");
             return block_on(b.fake.rename_entries(renames));
         }},
        {"copy_entry",
         [](Batch& b) { return block_on(b.fake.copy_entries(b.entries, *b.folder)); }},
        {"move_entry",
         [](Batch& b) { return block_on(b.fake.move_entries(b.entries, *b.folder)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // A new batch for each case starts with an empty call list and no planned failure left
        // from the case before.
        Batch b;
        // The middle one of three files fails, so there is an item before the failure that must
        // run and one after it that must not.
        b.fake.fail_on(c.operation, b.ids[1], boom);
        const auto result = c.run(b);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), boom);
        const std::string op = c.operation;
        // The failing call is recorded as well, so two lines are expected: the operation with the
        // first id, then with the second. A third line would mean that the batch went on after the
        // error.
        EXPECT_EQ(b.fake.calls(),
                  (std::vector<std::string>{op + " " + b.ids[0], op + " " + b.ids[1]}));
    }
}

// There is no rollback: the first file stays deleted, the second is kept by its own failure, and
// the third is not reached.
TEST(BatchDefaults, ItemsBeforeTheFailureStayDone) {
    Batch b;
    b.fake.fail_on("delete", b.ids[1], CoreError(ErrorKind::GeneralFailure, "boom"));
    ASSERT_FALSE(block_on(b.fake.delete_entries(b.entries, true)));
    EXPECT_FALSE(b.fake.item(b.ids[0]));
    EXPECT_TRUE(b.fake.item(b.ids[1]));
    EXPECT_TRUE(b.fake.item(b.ids[2]));
}

// ---- the default create_file ----------------------------------------------------------

TEST(DefaultCreateFile, BuildsTheEntryWithoutALocalFile) {
    MinimalProvider storage;
    struct Case {
        std::string parent_id;
        std::string expected_id;
    };
    // A separator is added only if the parent id does not already end in one, and the added one is
    // a backslash. So "0" gives 0\a.txt, "dir/" keeps its slash and gives dir/a.txt, and x\y gives
    // x\y\a.txt because only the last character matters.
    for (const auto& c : std::vector<Case>{{"0", "0\\a.txt"},
                                           {"dir/", "dir/a.txt"},
                                           {"dir\\", "dir\\a.txt"},
                                           {"x\\y", "x\\y\\a.txt"}}) {
        const Entry parent = Entry::make(
            EntryAttr::make(c.parent_id, "parent", FileType::Directory), storage);
        // The last argument asks for no local file, which the get_local_entry check at the end of
        // the loop confirms.
        auto created = block_on(storage.create_file(parent, "a.txt", 7, 0x102, false));
        ASSERT_TRUE(created) << created.error().display();
        // The first star opens the result, the second the entry pointer. The reference stays valid
        // because created lives until the end of the loop body.
        const Entry& e = **created;
        EXPECT_EQ(e.get_id(), c.expected_id);
        EXPECT_EQ(e.get_name(), "a.txt");
        EXPECT_TRUE(e.is_file());
        EXPECT_EQ(e.get_attr().size, 0u);
        EXPECT_EQ(e.api_name(), "Minimal");
        EXPECT_EQ(e.api_user(), "u1");
        EXPECT_FALSE(e.get_local_entry());
    }
}

TEST(DefaultCreateFile, AttachesAnEmptyLocalTemporaryFile) {
    MinimalProvider storage;
    const Entry parent =
        Entry::make(EntryAttr::make("0", "parent", FileType::Directory), storage);
    // The same call as above but with the last argument true, so the entry comes back with a local
    // file attached.
    auto created = block_on(storage.create_file(parent, "new.bin", 41, 0x102, true));
    ASSERT_TRUE(created) << created.error().display();
    const auto local = (*created)->get_local_entry();
    ASSERT_TRUE(local);
    // A file that has just been created has no cloud content behind it, so there is no shadow and
    // no range is marked as filled.
    EXPECT_FALSE(local->has_shadow());
    EXPECT_TRUE(local->filled_ranges().empty());
    // The local file is an entry of its own, on the local storage, and its id is its path on disk.
    // That is why the id can be passed straight to exists().
    EXPECT_EQ(local->entry()->api_name(), "LocalFsAPI");
    EXPECT_TRUE(std::filesystem::exists(local->entry()->get_id()));
    EXPECT_EQ(local->entry()->get_size(), 0u);
}

}  // namespace
}  // namespace cloudapi
