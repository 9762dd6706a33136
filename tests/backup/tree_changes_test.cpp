// Changes that the service makes in the tree reach the watched, enabled
// backups whose source holds them, and no others.
#include <gtest/gtest.h>

#include "backup_fixture.hpp"
#include "jobs/backup/tree_changes.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::ChangeEvent;

namespace {

class BackupTreeChanges : public BackupTest {
protected:
    // Adds a backup without starting a watcher.
    static void add(std::string source, std::string dest, bool enabled = true, bool watched = true) {
        jobs::backup::Backup settings;
        settings.source = source;
        settings.destinations = {{std::move(dest), true, std::nullopt}};
        settings.is_enabled = enabled;
        settings.file_system_watch_enabled = watched;
        settings.file_delete_rule = jobs::backup::FileDeleteRule::Delete;
        auto& manager = jobs::backup::backup_manager();
        std::unique_lock lock(manager.lock);
        manager.table[VPath(source)].backup = std::move(settings);
    }
};

TEST_F(BackupTreeChanges, ACreatedFileReachesEveryBackupAboveIt) {
    write_file(local_root / "a/b/f.txt", "f");
    add("/local/a", "/local/to_a");
    add("/local/a/b", "/local/to_ab");
    add("/local/a/bc", "/local/to_abc");
    add("/local", "/local/off", false, true);
    run(jobs::backup::dispatch_to_backups(ChangeEvent::created("/local/a/b/f.txt", false)));
    EXPECT_TRUE(transfer_queue().find("/local/to_a/b/f.txt"));
    EXPECT_TRUE(transfer_queue().find("/local/to_ab/f.txt"));
    EXPECT_FALSE(transfer_queue().find("/local/to_abc/f.txt"));
    EXPECT_FALSE(transfer_queue().find("/local/off/a/b/f.txt"));
}

TEST_F(BackupTreeChanges, UnwatchedBackupsAndRenamesAcrossTheSource) {
    write_file(local_root / "s/in.txt", "i");
    write_file(local_root / "d/out.txt", "o");
    add("/local/s", "/local/d");
    add("/local/quiet", "/local/q", true, false);
    write_file(local_root / "quiet/x.txt", "x");

    run(jobs::backup::dispatch_to_backups(ChangeEvent::created("/local/quiet/x.txt", false)));
    EXPECT_FALSE(transfer_queue().find("/local/q/x.txt"));

    // Moved in from elsewhere: copied as new.
    run(jobs::backup::dispatch_to_backups(ChangeEvent::renamed("/local/elsewhere/in.txt", "/local/s/in.txt", false)));
    EXPECT_TRUE(transfer_queue().find("/local/d/in.txt"));

    // Moved out: removed from the destination under the delete rule.
    run(jobs::backup::dispatch_to_backups(ChangeEvent::renamed("/local/s/out.txt", "/local/elsewhere/out.txt", false)));
    EXPECT_FALSE(std::filesystem::exists(local_root / "d/out.txt"));
}

// A folder above the source renamed or deleted takes the source with it:
// the backup says so, as for the source itself, and its destination keeps
// every file.
TEST_F(BackupTreeChanges, AFolderAboveTheSourceGoingIsTheSourceVanishing) {
    struct Case {
        const char* name;
        ChangeEvent event;
    };
    const Case cases[] = {
        {"renamed", ChangeEvent::renamed("/local/up", "/local/up-renamed", true)},
        {"deleted", ChangeEvent::deleted("/local/up", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(local_root / "dest-up/kept.txt", "kept");
        add("/local/up/src", "/local/dest-up");
        {
            auto& manager = jobs::backup::backup_manager();
            std::unique_lock lock(manager.lock);
            manager.table[VPath("/local/up/src")].status = {jobs::backup::BackupStatusKind::Scanned, {}};
        }
        run(jobs::backup::dispatch_to_backups(c.event));
        auto& manager = jobs::backup::backup_manager();
        std::unique_lock lock(manager.lock);
        const auto& status = manager.table[VPath("/local/up/src")].status;
        EXPECT_EQ(status.kind, jobs::backup::BackupStatusKind::Error);
        EXPECT_NE(status.text.find("/local/up/src"), std::string::npos) << status.text;
        EXPECT_TRUE(std::filesystem::exists(local_root / "dest-up/kept.txt"));
    }
}

}  // namespace
}  // namespace cloudapi::testing
