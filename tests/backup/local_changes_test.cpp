// Following a local source folder: the disk's events as notifications, the
// merge of a batch, and real changes of a watched folder reaching the
// destinations (copies queued, renames and deletes repeated under the
// delete rule).
#include <gtest/gtest.h>

#include <regex>

#include "backup_fixture.hpp"
#include "jobs/backup/local_changes.hpp"
#include "jobs/backup/manager.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::transfers::queue::transfer_queue;

namespace {

using jobs::backup::LocalFileNotify;
using Event = platform::DirectoryEvent;
using Kind = LocalFileNotify::Kind;

// Builds an event without touching the disk. The defaults leave the modify and rename details at
// Any, so a case names only what matters to it.
Event raw(Event::Kind kind, std::vector<std::filesystem::path> paths, Event::Modify modify = Event::Modify::Any,
          Event::Rename rename = Event::Rename::Any) {
    return Event{kind, modify, rename, std::move(paths)};
}
Event renamed(Event::Rename mode, std::vector<std::filesystem::path> paths) {
    return raw(Event::Kind::Modify, std::move(paths), Event::Modify::Name, mode);
}
// The second path is filled for renames only; other kinds leave it empty, which the equality check
// against the expected list relies on.
LocalFileNotify note(Kind kind, std::filesystem::path path, std::filesystem::path to = {}) {
    return {kind, std::move(path), std::move(to)};
}

// Feeds hand-made event batches to translate_batch and compares the complete list, so both the
// order and the absence of extra notifications count.
TEST(BackupWatcherEvents, BatchesBecomeTheseNotifications) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<LocalFileNotify> expected;
    };
    // Order can change in translation: Remove x, Create y, Remove z comes out as Create y, Delete
    // x, Delete z. A removal followed by a creation of the same path becomes a rename of that path
    // onto itself instead of a delete. Rename halves pair up; a lone From counts as a deletion and
    // a lone To as a creation. Overflow carries no path, so it yields a Create for the watched
    // root.
    const std::vector<Case> cases = {
        {"delete and re-create", {raw(Event::Kind::Remove, {"/w/a"}), raw(Event::Kind::Create, {"/w/a"})},
         {note(Kind::Rename, "/w/a", "/w/a")}},
        {"deletions come last",
         {raw(Event::Kind::Remove, {"/w/x"}), raw(Event::Kind::Create, {"/w/y"}), raw(Event::Kind::Remove, {"/w/z"})},
         {note(Kind::Create, "/w/y"), note(Kind::Delete, "/w/x"), note(Kind::Delete, "/w/z")}},
        {"rename halves", {renamed(Event::Rename::From, {"/w/a"}), renamed(Event::Rename::To, {"/w/b"})},
         {note(Kind::Rename, "/w/a", "/w/b")}},
        {"a lone from half", {renamed(Event::Rename::From, {"/w/a"})}, {note(Kind::Delete, "/w/a")}},
        {"a lone to half", {renamed(Event::Rename::To, {"/w/b"})}, {note(Kind::Create, "/w/b")}},
        {"both halves", {renamed(Event::Rename::Both, {"/w/a", "/w/b"})}, {note(Kind::Rename, "/w/a", "/w/b")}},
        {"both halves, same path", {renamed(Event::Rename::Both, {"/w/a", "/w//a"})}, {note(Kind::Create, "/w/a")}},
        {"both halves, one path", {renamed(Event::Rename::Both, {"/w/a"})}, {}},
        {"rename without direction", {renamed(Event::Rename::Any, {"/w/a"})}, {note(Kind::Other, "/w/a")}},
        {"data of a file", {raw(Event::Kind::Modify, {"/w/file"}, Event::Modify::Data)}, {note(Kind::Modify, "/w/file")}},
        {"data of a folder", {raw(Event::Kind::Modify, {"/w/folder"}, Event::Modify::Data)}, {}},
        {"data of a vanished file", {raw(Event::Kind::Modify, {"/w/gone"})}, {}},
        {"metadata and access",
         {raw(Event::Kind::Modify, {"/w/file"}, Event::Modify::Metadata), raw(Event::Kind::Access, {"/w/file"})},
         {}},
        {"no paths", {raw(Event::Kind::Create, {})}, {}},
        {"overflow walks everything again", {raw(Event::Kind::Overflow, {})}, {note(Kind::Create, "/w")}},
    };
    // Stands in for the disk lookup with three answers: true for a file, false for a folder, and
    // no value for a path that is gone. Only the first lets a data change through as Modify.
    const auto is_file = [](const std::filesystem::path& path) -> std::optional<bool> {
        if (path == "/w/file") return true;
        if (path == "/w/folder") return false;
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobs::backup::translate_batch(c.events, "/w", is_file), c.expected);
    }
}

TEST(BackupWatcherEvents, MergingABatch) {
    struct Case {
        const char* name;
        std::vector<LocalFileNotify> batch;
        std::vector<LocalFileNotify> merged;
    };
    // Merging may drop or combine entries only where the end result stays the same. Create /a then
    // Rename /a to /b leaves just Create /b, and Create then Delete leaves nothing. Delete then
    // Create keeps both entries in order, since the path held something before the batch.
    const std::vector<Case> cases = {
        {"created and deleted", {note(Kind::Create, "/a"), note(Kind::Delete, "/a")}, {}},
        {"created and renamed", {note(Kind::Create, "/a"), note(Kind::Rename, "/a", "/b")}, {note(Kind::Create, "/b")}},
        {"created and modified",
         {note(Kind::Create, "/a"), note(Kind::Modify, "/a"), note(Kind::Modify, "/a")},
         {note(Kind::Create, "/a")}},
        {"modified twice", {note(Kind::Modify, "/a"), note(Kind::Modify, "/a")}, {note(Kind::Modify, "/a")}},
        {"deleted then created", {note(Kind::Delete, "/a"), note(Kind::Create, "/a")},
         {note(Kind::Delete, "/a"), note(Kind::Create, "/a")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobs::backup::merge_notifies(c.batch), c.merged);
    }
    // The quote inside the path must come out escaped, and a rename prints both of its paths.
    EXPECT_EQ(jobs::backup::notify_debug({note(Kind::Rename, "/a", "/b\"c"), note(Kind::Create, "/x")}),
              "[Rename(\"/a\", \"/b\\\"c\"), Create(\"/x\")]");
}

// Adds a running watch to the backup fixture. Changes are picked up in the background, so tests
// poll for their effects instead of checking at once.
class BackupWatch : public BackupTest {
protected:
    // Waits (at most 20 s) for `done`.
    template <class F>
    static bool eventually(F done) {
        // 2000 rounds of 10 ms make up the 20 s. The condition may run many times, so it must be
        // repeatable without side effects.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Both folders are created before the backup is inserted, because a watcher refuses to start
    // on a folder that does not exist.
    void start_backup(jobs::backup::FileDeleteRule rule) {
        std::filesystem::create_directories(local_root / "src");
        std::filesystem::create_directories(local_root / "dst");
        jobs::backup::Backup settings;
        settings.source = "/local/src";
        settings.destinations = {{"/local/dst", true, std::nullopt}};
        settings.file_system_watch_enabled = true;
        settings.file_delete_rule = rule;
        ASSERT_TRUE(run(jobs::backup::insert_backup(settings)));
        // The watcher record must be there before a test changes files, since those changes are
        // expected to arrive through it.
        ASSERT_TRUE(with_state("/local/src", [](jobs::backup::BackupState& state) { return state.watcher != nullptr; }));
    }
};

TEST_F(BackupWatch, ChangesOfTheFolderReachTheDestination) {
    // A file the destination already holds, from before the watch.
    write_file(local_root / "src/old.txt", "o");
    // The destination needs its own copy beforehand, so that the later rename has something to act
    // on there.
    write_file(local_root / "dst/old.txt", "o");
    start_backup(jobs::backup::FileDeleteRule::KeepVersion);
    write_file(local_root / "src/sub/new.txt", "new");
    // Only the queued task is checked, under its destination path with the subfolder kept; the
    // test does not wait for the copy to finish.
    EXPECT_TRUE(eventually([] { return transfer_queue().find("/local/dst/sub/new.txt") != nullptr; }));

    // It is renamed there.
    std::filesystem::rename(local_root / "src/old.txt", local_root / "src/renamed.txt");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(local_root / "dst/renamed.txt"); }));
    EXPECT_FALSE(std::filesystem::exists(local_root / "dst/old.txt"));

    // Under KeepVersion a deleted file's copy moves into the history folder.
    std::filesystem::remove(local_root / "src/renamed.txt");
    const auto history = local_root / "dst/.qlmr_history/renamed.txt";
    // The history entry is a folder named after the file, holding its versions. The existence
    // check comes first because is_empty throws on a missing path, and the assertion stops the
    // test before the iterator of an empty folder would be dereferenced.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(history) && !std::filesystem::is_empty(history); }));
    const auto version = std::filesystem::directory_iterator(history)->path().filename().string();
    // regex_match has to cover the whole name, so a version is exactly 17 digits plus the file's
    // extension, without the original stem.
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]{17}\\.txt"))) << version;
    EXPECT_FALSE(std::filesystem::exists(local_root / "dst/renamed.txt"));
}

TEST_F(BackupWatch, AWatcherStartsOnlyOnAnExistingLocalFolder) {
    // An account that is not a local folder is refused when the watcher is created, before any
    // start is attempted.
    auto cloud = run(jobs::backup::new_file_system_watcher("/fake", find("/fake")));
    ASSERT_FALSE(cloud);
    EXPECT_EQ(cloud.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(cloud.error().message(), "source path is not local cloudapi: \"/fake\"");

    jobs::backup::FileSystemWatcher missing("/local/none", local_root / "none");
    auto started = run(jobs::backup::start_watcher(missing));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::AddrInUse);
    // The failure is also stored in the record, and no task is left behind, which is what allows
    // the same record to be started again below.
    EXPECT_TRUE(missing.error());
    EXPECT_FALSE(missing.task);

    // Once the folder exists the same record starts; a second start is refused.
    std::filesystem::create_directories(local_root / "none");
    ASSERT_TRUE(run(jobs::backup::start_watcher(missing)));
    auto again = run(jobs::backup::start_watcher(missing));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "file watcher is running");
    // Stopping empties the task, the same condition a failed start leaves.
    jobs::backup::stop_watcher(missing);
    EXPECT_FALSE(missing.task);
}

}  // namespace
}  // namespace cloudapi::testing
