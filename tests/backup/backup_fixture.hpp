// The virtual file system with a local-folder account at /local and a fake
// account at /fake, and an empty backup table whose files live in the
// test's data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "jobs/backup/table.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::TaskOwner;
using cloudapi::transfers::queue::transfer_queue;

class BackupTest : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        clear_backups();
    }
    void TearDown() override {
        clear_backups();
        VfsTest::TearDown();
    }

    static void clear_backups() {
        auto& manager = jobs::backup::backup_manager();
        {
            std::unique_lock lock(manager.lock);
            for (auto& [source, state] : manager.table) {
                for (auto& walker : state.walkers) walker.task.abort();
            }
            manager.table.clear();
        }
        std::filesystem::remove(manager.config_path());
        std::filesystem::remove(manager.status_path());
    }

    // Runs `read` on the backup's state under the table's lock.
    template <class F>
    static auto with_state(const std::string& source, F read) {
        auto& manager = jobs::backup::backup_manager();
        std::unique_lock lock(manager.lock);
        jobs::backup::BackupState* state = manager.find(source);
        EXPECT_TRUE(state) << source;
        return read(*state);
    }

    // Waits (at most 20 s) until the backup has no walker left.
    static bool walkers_done(const std::string& source) {
        for (int i = 0; i < 2000; ++i) {
            if (with_state(source, [](jobs::backup::BackupState& state) { return state.walkers.empty(); })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::optional<TaskOwner> queued_owner(const std::string& task_path) {
        const auto task = transfer_queue().find(task_path);
        if (!task) return std::nullopt;
        return task->get_kind_and_record().second.owner;
    }

    static void set_age(const std::filesystem::path& path, std::chrono::hours age) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    }
};

}  // namespace cloudapi::testing
