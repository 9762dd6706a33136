// Walks and single copies over real folders: what is queued per destination
// with its backup link, how an existing file is treated under each replace
// rule, what a finished walk records, and the completion rule once every
// copy of a file has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <utility>

#include "backup_fixture.hpp"
#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/copy_result.hpp"
#include "jobs/backup/manager.hpp"
#include "kit/clock.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::filetime_now;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::transfers::queue::TaskEnd;
using cloudapi::transfers::queue::TaskOwner;
using cloudapi::transfers::queue::transfer_queue;

namespace {

using jobs::backup::Backup;
using jobs::backup::FileReplaceRule;

// Builds a backup whose destinations are enabled and have no finish time, so the next tick finds
// them due. Everything else keeps its default until a test changes it.
Backup make_backup(std::string source, std::vector<std::string> destinations) {
    Backup out;
    out.source = std::move(source);
    for (auto& path : destinations) out.destinations.push_back({std::move(path), true, std::nullopt});
    return out;
}

TEST_F(BackupTest, AFullWalkQueuesEveryFileToEveryDestinationAndRecordsItsFinish) {
    write_file(local_root / "src/a.txt", "aaa");
    write_file(local_root / "src/sub/b.txt", "bbbb");
    // Left out by its temporary extension, yet still counted as found further down.
    write_file(local_root / "src/skip.qlmrtmp", "x");
    // A folder without files queues no copy, so it can only appear in the destination if the walk
    // itself creates it.
    std::filesystem::create_directories(local_root / "src/empty");
    auto backup = make_backup("/local/src", {"/local/dst", "/fake/dst"});
    ASSERT_TRUE(run(jobs::backup::insert_backup(backup)));

    // Neither destination has ever finished, so this tick starts the walk without any interval or
    // schedule.
    jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
    // The queue, the counters and the finish times are only complete once the walk has ended, so
    // nothing is checked before that.
    ASSERT_TRUE(walkers_done("/local/src"));

    for (const char* dest : {"/local/dst", "/fake/dst"}) {
        SCOPED_TRACE(dest);
        for (const char* file : {"a.txt", "sub/b.txt"}) {
            // The owner links a queued copy back to its backup by the backup's source and the
            // file's own path, which is how its result can later be booked to the right backup.
            const auto owner = queued_owner(std::string(dest) + "/" + file);
            ASSERT_TRUE(owner) << file;
            EXPECT_EQ(*owner, (TaskOwner{TaskOwner::Backup, "/local/src", std::string("/local/src/") + file}));
        }
        EXPECT_FALSE(transfer_queue().find(std::string(dest) + "/skip.qlmrtmp"));
    }
    EXPECT_TRUE(std::filesystem::is_directory(local_root / "dst/empty"));
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        EXPECT_EQ(state.status.kind, jobs::backup::BackupStatusKind::Scanned);
        // a.txt, sub/b.txt and the ignored file make 3 files and 3 + 4 + 1 = 8 bytes. Each file
        // counts once although there are two destinations.
        EXPECT_EQ(state.counters[jobs::backup::FilesFound], 3u);
        EXPECT_EQ(state.counters[jobs::backup::BytesFound], 8u);
        // The finish belongs to the walk, not to the copies: it is recorded while they are still
        // in the queue.
        for (const auto& destination : state.backup.destinations) EXPECT_TRUE(destination.last_finish_time);
        // The completion rule needs to know which copies of a file are outstanding, so the map
        // holds every target under the source path.
        EXPECT_EQ(state.path_map.at("/local/src/a.txt"),
                  (std::vector<std::string>{"/local/dst/a.txt", "/fake/dst/a.txt"}));
    });
    // The walker writes the status file right after it leaves the list.
    std::string status;
    // Polls for at most 500 times 10 ms, about five seconds, so a status file that never arrives
    // fails the checks below instead of hanging the test.
    for (int i = 0; i < 500 && status.find("secs_since_epoch") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = read_file(jobs::backup::backup_manager().status_path());
    }
    EXPECT_NE(status.find("\"/fake/dst\""), std::string::npos) << status;
    EXPECT_NE(status.find("secs_since_epoch"), std::string::npos) << status;

    // Finished destinations are not walked again on the next tick.
    jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
    with_state("/local/src", [](jobs::backup::BackupState& state) { EXPECT_TRUE(state.walkers.empty()); });
}

TEST_F(BackupTest, AWalkThatCannotListItsSourceIsRetriedLaterAndLater) {
    ManualClock manual;
    // The waits between retries follow this clock, so the test can step through them without
    // sleeping.
    ScopedClock use(manual);
    ASSERT_TRUE(run(jobs::backup::insert_backup(make_backup("/local/missing", {"/local/dst"}))));
    // What every walk of the destination changes when it ends: its count of
    // failures, or its finish. A walk may end before the test looks at the
    // list of running walkers.
    const auto walk_marks = [] {
        // Returns the failure count and the finish time together. A failed walk changes the first,
        // a successful one the second, so comparing two pairs shows whether a walk took place.
        return with_state("/local/missing", [](jobs::backup::BackupState& state) {
            const auto retry = state.retries.find("/local/dst");
            // A destination without an entry has no failures outstanding, which counts as 0.
            const std::uint32_t failures = retry == state.retries.end() ? 0 : retry->second.failures;
            return std::pair(failures, state.backup.destinations[0].last_finish_time);
        });
    };
    // Moves the clock on, ticks once and tells whether that tick led to a walk.
    const auto walks_after = [&](std::chrono::seconds wait) {
        manual.advance(wait);
        // Must be read before the tick, as a quick walk could otherwise change the marks first and
        // go unnoticed.
        const auto before = walk_marks();
        jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
        EXPECT_TRUE(walkers_done("/local/missing"));
        return walk_marks() != before;
    };
    // The first walk needs no wait. It fails because the source folder does not exist.
    EXPECT_TRUE(walks_after(std::chrono::seconds(0)));
    with_state("/local/missing", [](jobs::backup::BackupState& state) {
        // A failed walk must not record a finish, or the destination would count as done and its
        // files would stay behind.
        EXPECT_FALSE(state.backup.destinations[0].last_finish_time);
        ASSERT_FALSE(state.errors.empty());
        EXPECT_NE(state.errors.back().text.find("walk_through get_subfiles /local/missing failed"), std::string::npos);
    });
    // After one failure the wait is 2 seconds: nothing happens after the first second, and the
    // walk comes with the next.
    EXPECT_FALSE(walks_after(std::chrono::seconds(1)));
    EXPECT_TRUE(walks_after(std::chrono::seconds(1)));
    // The second failure waits twice as long.
    EXPECT_FALSE(walks_after(std::chrono::seconds(3)));
    // Three seconds and one more make the 4 seconds that follow the second failure. This walk
    // fails too, so the next wait is 8.
    EXPECT_TRUE(walks_after(std::chrono::seconds(1)));

    // Once the source exists the walk finishes and the wait is forgotten.
    std::filesystem::create_directories(local_root / "missing");
    EXPECT_TRUE(walks_after(std::chrono::seconds(8)));
    with_state("/local/missing", [](jobs::backup::BackupState& state) {
        EXPECT_TRUE(state.backup.destinations[0].last_finish_time);
        // With the entry gone, a later failure starts again from the shortest wait.
        EXPECT_TRUE(state.retries.empty());
    });
}

TEST_F(BackupTest, AWalkThatThrowsLeavesTheRunningListAndIsRetriedLater) {
    ManualClock manual;
    ScopedClock use(manual);
    const std::string src = fake->add_folder(fake->root_id(), "src");
    fake->add_file(src, "a.txt", "aaa");
    ASSERT_TRUE(run(jobs::backup::insert_backup(make_backup("/fake/src", {"/local/dst"}))));
    // The exception strikes inside the walk, when it lists its source. Unlike an error that is
    // returned, it could skip the clean-up that takes the walker off the running list.
    fake->before_next("get_subfiles", []() -> Task<void> {
        throw std::runtime_error("listing broke down");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call instead of travelling through the task.
        co_return;
    });

    jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
    // A walker left on the list after the exception would make this fail.
    ASSERT_TRUE(walkers_done("/fake/src"));
    with_state("/fake/src", [](jobs::backup::BackupState& state) {
        EXPECT_FALSE(state.backup.destinations[0].last_finish_time);
        ASSERT_TRUE(state.retries.contains("/local/dst"));
        // The exception counts as one ordinary failure, so the usual wait of 2 seconds applies.
        EXPECT_EQ(state.retries.at("/local/dst").failures, 1u);
    });

    // Like any failed walk it waits before the next one, which then finishes.
    manual.advance(std::chrono::seconds(2));
    // The exception was set up for the next listing only, so this walk can read the source and
    // finish.
    jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
    ASSERT_TRUE(walkers_done("/fake/src"));
    with_state("/fake/src", [](jobs::backup::BackupState& state) {
        EXPECT_TRUE(state.backup.destinations[0].last_finish_time);
        EXPECT_TRUE(state.retries.empty());
    });
    EXPECT_TRUE(transfer_queue().find("/local/dst/a.txt"));
}

TEST_F(BackupTest, ADestinationThatMissedAChangeIsWalkedAgainUntilItCatchesUp) {
    ManualClock manual;
    ScopedClock use(manual);
    write_file(local_root / "src/a.txt", "aaa");
    const std::string dst = fake->add_folder(fake->root_id(), "behind");
    // The destination that will fail comes first, so the test can show that its failure does not
    // keep the second from getting its copy.
    auto backup = make_backup("/local/src", {"/fake/behind", "/local/dst"});
    // Both destinations finished a walk once; interval 0: no walk is due.
    for (auto& destination : backup.destinations) destination.last_finish_time = filetime_now();
    ASSERT_TRUE(run(jobs::backup::insert_backup(backup)));
    // Advances the clock, ticks once and waits for any walk that was started. Whether one ran is
    // read from the failure count afterwards.
    const auto walk = [&](std::chrono::seconds wait) {
        manual.advance(wait);
        jobs::backup::housekeeper_tick(std::chrono::system_clock::now(), false);
        EXPECT_TRUE(walkers_done("/local/src"));
    };

    // Only the listing of this one folder fails; the rest of the fake drive goes on answering.
    fake->fail_on("get_subfiles", dst, CoreError(ErrorKind::Io, "server unreachable"));
    // The call succeeds even though one destination could not be reached. The missed change is
    // remembered as a retry entry.
    ASSERT_TRUE(run(jobs::backup::backup_to_all(backup, "/local/src/a.txt", 3, false, false)));
    // The destination after the unreachable one still gets its copy.
    EXPECT_TRUE(transfer_queue().find("/local/dst/a.txt"));
    EXPECT_FALSE(transfer_queue().find("/fake/behind/a.txt"));
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        // This entry is what brings the destination back: it has a finish time and no interval, so
        // nothing else would make it due.
        ASSERT_TRUE(state.retries.contains("/fake/behind"));
        EXPECT_FALSE(state.retries.contains("/local/dst"));
        // No copy for every destination: the completion rule has nothing to act on.
        EXPECT_TRUE(state.path_map.empty());
    });

    // It is walked again after 2 s; a walk while it is still unreachable
    // makes the next wait twice as long.
    const auto failures = [] {
        // Only valid while the entry exists, since at throws for a missing key. After the
        // successful walk the map is therefore checked directly.
        return with_state("/local/src", [](jobs::backup::BackupState& state) { return state.retries.at("/fake/behind").failures; });
    };
    // The first failure waits 2 seconds, so the count stays at 1 after one second and rises to 2
    // after the next. Of the following 4 seconds, 3 pass without a walk.
    walk(std::chrono::seconds(1));
    EXPECT_EQ(failures(), 1u);
    walk(std::chrono::seconds(1));
    EXPECT_EQ(failures(), 2u);
    walk(std::chrono::seconds(3));
    EXPECT_EQ(failures(), 2u);
    EXPECT_FALSE(transfer_queue().find("/fake/behind/a.txt"));

    // Once it answers again the next walk brings the change.
    fake->clear_failures();
    // Completes the 4 seconds. The walk finds a.txt missing in the destination and queues the copy
    // that failed before.
    walk(std::chrono::seconds(1));
    EXPECT_TRUE(transfer_queue().find("/fake/behind/a.txt"));
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        EXPECT_TRUE(state.retries.empty());
        EXPECT_TRUE(state.walkers.empty());
    });
}

TEST_F(BackupTest, AnExistingDestinationFileUnderEachReplaceRule) {
    // dest_is_current selects a destination file with the same content or an older, different one;
    // queued and versioned say whether a copy is queued and whether the old file moves into the
    // history.
    struct Case {
        const char* name;
        FileReplaceRule rule;
        bool dest_is_current;
        bool queued;
        bool versioned;
    };
    const std::vector<Case> cases = {
        {"up to date, keep version", FileReplaceRule::KeepVersion, true, false, false},
        {"up to date, overwrite", FileReplaceRule::Overwrite, true, false, false},
        {"older, skip", FileReplaceRule::Skip, false, false, false},
        {"older, keep version", FileReplaceRule::KeepVersion, false, true, true},
        {"older, overwrite", FileReplaceRule::Overwrite, false, true, false},
    };
    // Under Overwrite the old file stays until the copy's upload starts.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so neither files nor queue entries of an earlier case can
        // affect it.
        const std::string dir = "case" + std::to_string(n++);
        write_file(local_root / dir / "src/Makefile", "new content");
        write_file(local_root / dir / "dst/Makefile", c.dest_is_current ? "new content" : "old");
        // The outdated file is two hours old and the source one hour, so the source is the newer
        // of the two. A current file keeps the time of writing and is newer than the source.
        if (!c.dest_is_current) set_age(local_root / dir / "dst/Makefile", std::chrono::hours(2));
        set_age(local_root / dir / "src/Makefile", std::chrono::hours(1));
        auto backup = make_backup("/local/" + dir + "/src", {"/local/" + dir + "/dst"});
        backup.file_replace_rule = c.rule;
        auto done = run(jobs::backup::backup_to("/local/" + dir + "/src/Makefile", {"/local/" + dir + "/dst"}, backup,
                                          true, false));
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(transfer_queue().find("/local/" + dir + "/dst/Makefile") != nullptr, c.queued);
        // The history is a folder named after the file, with one entry for each kept version.
        const auto history = local_root / dir / "dst/.qlmr_history/Makefile";
        EXPECT_EQ(std::filesystem::exists(history), c.versioned);
        // Only keeping a version takes the old file away at this point, because it has been moved
        // into the history. In the other cases it is still in place, either untouched or waiting
        // for the upload.
        EXPECT_EQ(std::filesystem::exists(local_root / dir / "dst/Makefile"), c.rule != FileReplaceRule::KeepVersion || !c.queued);
        if (c.versioned) {
            std::vector<std::string> names;
            for (const auto& item : std::filesystem::directory_iterator(history)) {
                names.push_back(item.path().filename().string());
            }
            ASSERT_EQ(names.size(), 1u);
            // Makefile has no extension, so the version name consists of the digits alone.
            EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{17}"))) << names[0];
            // The kept version must hold the content from before the copy, not the new one.
            EXPECT_EQ(read_file(history / names[0]), "old");
        }
    }
}

TEST_F(BackupTest, TheQueueReplacesAFileOnlyForABackupThatOverwrites) {
    // Here owner is the kind of task that asks, and replaced says whether the old file is removed
    // for it.
    struct Case {
        const char* name;
        FileReplaceRule rule;
        TaskOwner::Kind owner;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"overwrite", FileReplaceRule::Overwrite, TaskOwner::Backup, true},
        {"skip", FileReplaceRule::Skip, TaskOwner::Backup, false},
        {"keep version", FileReplaceRule::KeepVersion, TaskOwner::Backup, false},
        {"a folder copy", FileReplaceRule::Overwrite, TaskOwner::SystemTask, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same source, and a source can have only one backup, so the one with
        // the previous rule has to go first.
        clear_backups();
        write_file(local_root / "src/a.txt", "new");
        write_file(local_root / "dst/a.txt", "old");
        auto settings = make_backup("/local/src", {"/local/dst"});
        settings.file_replace_rule = c.rule;
        ASSERT_TRUE(run(jobs::backup::insert_backup(settings)));
        // The last case names the same source and file but another kind of owner. The matching
        // backup does overwrite, so only the kind can keep the old file in place.
        const TaskOwner owner{c.owner, "/local/src", "/local/src/a.txt"};
        // The result tells the caller whether the old file was removed, and the check below
        // confirms it on disk.
        EXPECT_EQ(run(jobs::backup::replace_for_backup_copy(owner, find("/local/dst/a.txt"))), c.replaced);
        EXPECT_EQ(std::filesystem::exists(local_root / "dst/a.txt"), !c.replaced);
    }
}

TEST_F(BackupTest, OverwriteClearsAFolderInTheWayAtOnce) {
    write_file(local_root / "src/a.txt", "new");
    // Creating inner makes a.txt a folder, which sits where the copied file has to go.
    write_file(local_root / "dst/a.txt/inner", "x");
    auto settings = make_backup("/local/src", {"/local/dst"});
    settings.file_replace_rule = FileReplaceRule::Overwrite;
    ASSERT_TRUE(run(jobs::backup::backup_to("/local/src/a.txt", {"/local/dst"}, settings, true, false)));
    // Unlike an old file, which stays until the upload starts, the folder and its content are gone
    // as soon as the copy is queued.
    EXPECT_FALSE(std::filesystem::exists(local_root / "dst/a.txt"));
    EXPECT_TRUE(transfer_queue().find("/local/dst/a.txt"));
}

TEST(BackupVersionName, KeepsTheExtensionAfterTheLastDot) {
    const auto now = std::chrono::system_clock::now();
    // Only the part after the last dot is kept: a.tar.gz becomes 17 digits and .gz, without the
    // .tar.
    EXPECT_TRUE(std::regex_match(jobs::backup::version_name("a.tar.gz", now), std::regex("[0-9]{17}\\.gz")));
    // A dot at the very start begins the name and not an extension, so .profile gets digits only,
    // just like README.
    EXPECT_TRUE(std::regex_match(jobs::backup::version_name(".profile", now), std::regex("[0-9]{17}")));
    EXPECT_TRUE(std::regex_match(jobs::backup::version_name("README", now), std::regex("[0-9]{17}")));
}

TEST_F(BackupTest, BackupToAllPlacesTheFileBelowEachDestinationAndRefusesTheSourceItself) {
    write_file(local_root / "s/x/y.txt", "y");
    auto backup = make_backup("/local/s", {"/local/d1", "/local/d2"});
    // Switching a destination off does not matter to this call: d1 is expected to get its copy as
    // well.
    backup.destinations[0].is_enabled = false;
    ASSERT_TRUE(run(jobs::backup::backup_to_all(backup, "/local/s/x/y.txt", 1, false, false)));
    // The path relative to the source is kept, so x/y.txt lands below each destination and not
    // directly in it.
    EXPECT_TRUE(transfer_queue().find("/local/d1/x/y.txt"));
    EXPECT_TRUE(transfer_queue().find("/local/d2/x/y.txt"));

    // The source has no path relative to itself, so there is no place below a destination for it
    // and the call is refused.
    auto itself = run(jobs::backup::backup_to_all(backup, "/local/s", 0, true, false));
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().kind(), ErrorKind::NotFound);
    // The message begins with a space because no path stands in front of it.
    EXPECT_EQ(itself.error().message(), " relative path parent not found");
    // A path outside the source is refused too, with a different message that names the path.
    auto outside = run(jobs::backup::backup_to_all(backup, "/local/t/a.txt", 1, false, false));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "/local/t/a.txt relative path not found");
}

TEST_F(BackupTest, TheSourceGoesOnlyOnceEveryCopyOfItHasFinished) {
    // Two nested folders that hold nothing but this file, so both become empty once it is gone.
    write_file(local_root / "src/d/e/a.txt", "aaa");
    write_file(local_root / "src/keep.txt", "k");
    auto backup = make_backup("/local/src", {"/local/d1", "/local/d2"});
    // Deletes the source file after the last copy and then the folders that this leaves empty.
    backup.file_completion_rule = jobs::backup::FileCompletionRule::DeleteSourceAndRemoveEmptyFolder;
    ASSERT_TRUE(run(jobs::backup::insert_backup(backup)));
    const std::string file = "/local/src/d/e/a.txt";
    // Has to come before the results: it records the two targets that must finish before the
    // source may be deleted.
    jobs::backup::record_queued_copies("/local/src", file, {"/local/d1/d/e/a.txt", "/local/d2/d/e/a.txt"});

    // With d2 still outstanding the source must stay, as it may be the only complete copy for that
    // destination.
    run(jobs::backup::record_backup_copy_result("/local/src", file, "/local/d1/d/e/a.txt", 3, TaskEnd::Finished));
    EXPECT_TRUE(std::filesystem::exists(local_root / "src/d/e/a.txt"));
    // Neither a skipped nor a cancelled copy counts as finished, so the target stays on the list
    // and the source stays on disk.
    run(jobs::backup::record_backup_copy_result("/local/src", file, "/local/d2/d/e/a.txt", 3, TaskEnd::Skipped));
    run(jobs::backup::record_backup_copy_result("/local/src", file, "/local/d2/d/e/a.txt", 3, TaskEnd::Cancelled));
    EXPECT_TRUE(std::filesystem::exists(local_root / "src/d/e/a.txt"));
    // The last outstanding target finishes, and only now does the completion rule act.
    run(jobs::backup::record_backup_copy_result("/local/src", file, "/local/d2/d/e/a.txt", 3, TaskEnd::Finished));

    EXPECT_FALSE(std::filesystem::exists(local_root / "src/d/e/a.txt"));
    // Both e and d are removed, going upwards from the file. The source folder itself remains,
    // since keep.txt is still in it.
    EXPECT_FALSE(std::filesystem::exists(local_root / "src/d"));
    EXPECT_TRUE(std::filesystem::exists(local_root / "src/keep.txt"));
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        EXPECT_TRUE(state.path_map.empty());
        // Two finished copies of 3 bytes give 2 files and 6 bytes. The skipped copy and the
        // cancelled one are counted separately, the latter as failed.
        EXPECT_EQ(state.counters[jobs::backup::FilesCopied], 2u);
        EXPECT_EQ(state.counters[jobs::backup::BytesCopied], 6u);
        EXPECT_EQ(state.counters[jobs::backup::FilesSkipped], 1u);
        EXPECT_EQ(state.counters[jobs::backup::FilesFailed], 1u);
        // A dropped copy is told in the backup's status.
        ASSERT_EQ(state.errors.size(), 1u);
        EXPECT_EQ(state.errors.front().text,
                  "backup copy of /local/src/d/e/a.txt to /local/d2/d/e/a.txt skipped: "
                  "the destination file was not replaced");
    });
}

TEST_F(BackupTest, StartUpReadsBothFilesAndRefusesASecondBackupOfOneSource) {
    // Without a settings file loading fails, and it must not leave a status file behind.
    auto missing = run(jobs::backup::load_backup_config());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(std::filesystem::exists(jobs::backup::backup_manager().status_path()));

    write_file(jobs::backup::backup_manager().config_path(), "not json");
    // Settings that cannot be parsed do not stop the start: they count as an empty list, which is
    // also what the status file then says.
    ASSERT_TRUE(run(jobs::backup::load_backup_config()));
    EXPECT_EQ(read_file(jobs::backup::backup_manager().status_path()), "[]");
    clear_backups();

    std::filesystem::create_directories(local_root / "src");
    auto first = make_backup("/local/src", {"/local/d1", "/local/d2"});
    // File times count in ticks from another epoch. Ten seconds after the Unix epoch must
    // therefore show up as 10 in the status file.
    first.destinations[0].last_finish_time = kUnixEpochFileTime + 10 * kFileTimeTicksPerSecond;
    // The trailing slash does not make this a different source, so it clashes with the first
    // backup.
    auto second = make_backup("/local/src/", {"/local/other"});
    auto lost = make_backup("/local/nowhere", {"/local/d3"});
    write_file(jobs::backup::backup_manager().config_path(), *jobs::backup::format_backup_config({first, second, lost}));
    ASSERT_TRUE(run(jobs::backup::load_backup_config()));
    const std::string status = read_file(jobs::backup::backup_manager().status_path());
    EXPECT_NE(status.find("\"secs_since_epoch\": 10"), std::string::npos) << status;
    // The refused backup is missing from the running list but still appears in the status file.
    EXPECT_NE(status.find("/local/other"), std::string::npos) << status;
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        // Two destinations show that the first backup holds the source; the second has only one.
        ASSERT_EQ(state.backup.destinations.size(), 2u);
        EXPECT_EQ(state.backup.destinations[1].path, "/local/d2");
    });
    with_state("/local/nowhere", [](jobs::backup::BackupState& state) {
        // A backup whose source does not exist is still loaded, with its status set to an error.
        EXPECT_EQ(state.status.kind, jobs::backup::BackupStatusKind::Error);
    });

    // A status file wins over the settings' times; a destination it lacks keeps them.
    clear_backups();
    write_file(jobs::backup::backup_manager().config_path(), *jobs::backup::format_backup_config({first}));
    write_file(jobs::backup::backup_manager().status_path(),
               R"([{"source": "/local/src", "destinations": [{"path": "/local/d2", "last_finish_time": {"secs_since_epoch": 20, "nanos_since_epoch": 0}}]}])");
    ASSERT_TRUE(run(jobs::backup::load_backup_config()));
    with_state("/local/src", [](jobs::backup::BackupState& state) {
        // The status file names only d2, so d1 keeps the 10 seconds from the settings while d2
        // takes the 20 from the status file.
        EXPECT_EQ(state.backup.destinations[0].last_finish_time, kUnixEpochFileTime + 10 * kFileTimeTicksPerSecond);
        EXPECT_EQ(state.backup.destinations[1].last_finish_time, kUnixEpochFileTime + 20 * kFileTimeTicksPerSecond);
    });
}

}  // namespace
}  // namespace cloudapi::testing
