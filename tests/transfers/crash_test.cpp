// A crash right after a close queued an upload: the process that queued it is
// killed with SIGKILL as soon as the queuing returned, and the next start
// finds the record and its temporary file and completes the upload.
//
// The queuing process is this test binary again, running the disabled child
// test below on a folder that the parent names.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vfs/entry/names.hpp"
#include "vfs/entry/read.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfer_fixture.hpp"

extern char** environ;

namespace cloudapi {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::SchedulerState;
using cloudapi::transfers::queue::TransferManager;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::add_upload_task_and_save;
using cloudapi::transfers::queue::restore_upload_queue;
using cloudapi::transfers::queue::run_scheduler_pass;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashDirVariable = "TAVRIN_TRANSFER_CRASH_DIR";
constexpr const char* kQueued = "queued\n";
const std::string kContent = "the content a close reported as saved";

// A cloud storage whose uploads keep the bytes they read, by file name.
class KeepingStorage final : public vfs::provider::CloudProvider {
public:
    std::string debug_text() const override { return "KeepingStorage"; }
    std::unique_ptr<CloudProvider> clone_box() const override {
        return std::make_unique<KeepingStorage>(*this);
    }
    std::string api_name() const override { return "KeepingCloud"; }
    std::string api_user() const override { return "keeper"; }
    std::string user_name() const override { return "keeper"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask&) override {
        std::string bytes;
        while (bytes.size() < entry->get_size()) {
            auto piece = co_await entry_read(*entry, fh, bytes.size(), 1 << 20);
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) break;
            bytes.append(piece->begin(), piece->end());
        }
        std::lock_guard lock(uploads_->mutex);
        uploads_->by_name[entry->get_name()] = std::move(bytes);
        co_return VoidResult{};
    }

    std::optional<std::string> uploaded(const std::string& name) const {
        std::lock_guard lock(uploads_->mutex);
        const auto it = uploads_->by_name.find(name);
        if (it == uploads_->by_name.end()) return std::nullopt;
        return it->second;
    }

    EntryPtr folder() const {
        return std::make_shared<Entry>(
            Entry::make(EntryAttr::make("0", "up", FileType::Directory), *this));
    }

private:
    struct Uploads {
        std::mutex mutex;
        std::map<std::string, std::string> by_name;
    };
    std::shared_ptr<Uploads> uploads_ = std::make_shared<Uploads>();
};

// The queuing process: a file written into the temporary folder of `dir`,
// queued for upload into the keeping storage; "queued" is printed once the
// queuing returned, then the process waits to be killed.
TEST(UploadCrashChild, DISABLED_QueuesAnUploadAndWaitsToBeKilled) {
    const char* dir_text = std::getenv(kCrashDirVariable);
    ASSERT_NE(dir_text, nullptr);
    const fs::path dir(dir_text);
    update_system_settings([&](SystemSettings& settings) { settings.temp_file_location = dir / "temp"; });
    auto storage = std::make_shared<KeepingStorage>();
    cloud_api_registry().insert(storage, "/up");
    const EntryPtr folder = storage->folder();

    const fs::path temp = dir / "temp" / new_uuid_text();
    fs::create_directories(temp.parent_path());
    std::ofstream(temp, std::ios::binary) << kContent;
    auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(temp.string()));
    ASSERT_TRUE(local);
    auto entry = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, "crash.txt", FileType::RegularFile), *storage));
    entry->set_local_entry(new_local_tmp_file(*local, {{0, kContent.size() - 1}}, std::nullopt));
    entry->set_size(kContent.size());
    entry->set_parent(*folder);

    TransferManager manager(dir / "tavrin.db");
    block_on(add_upload_task_and_save(manager, entry, ProcessInfo{}, true));
    ::write(STDOUT_FILENO, kQueued, std::char_traits<char>::length(kQueued));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs the child test in a process of its own with its standard output on a
// pipe; SIGKILL ends it.
class ChildProcess {
public:
    explicit ChildProcess(const fs::path& dir) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=UploadCrashChild.*"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kCrashDirVariable) + "=" + dir.string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProcess() {
        kill_now();
        if (out_ >= 0) ::close(out_);
        // The child's own data folder, which it had no chance to remove.
        if (pid_ > 0) {
            std::error_code error;
            fs::remove_all(fs::temp_directory_path() / ("tavrin-test-" + std::to_string(pid_)), error);
        }
    }

    // Reads the output until `text` shows up; false when it ends or nothing
    // comes for a minute.
    bool wait_for(const std::string& text) {
        while (output_.find(text) == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    void kill_now() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string output_;
};

class UploadCrash : public testing::TransferFixture {};

TEST_F(UploadCrash, AnUploadQueuedJustBeforeAKillIsThereAtTheNextStartAndCompletes) {
    {
        ChildProcess child(base_);
        ASSERT_TRUE(child.wait_for(kQueued)) << child.output();
        child.kill_now();
    }
    std::vector<fs::path> temp_files;
    for (const auto& item : fs::directory_iterator(temp_)) temp_files.push_back(item.path());
    ASSERT_EQ(temp_files.size(), 1u);

    // The next start, with the storage and the folder back.
    auto storage = std::make_shared<KeepingStorage>();
    cloud_api_registry().insert(storage, "/up");
    hand_off_->add_entry("/", storage->folder());
    restart();
    ASSERT_EQ(manager_->stored_records().size(), 1u);
    block_on(restore_upload_queue(*manager_));
    const auto task = manager_->find("/crash.txt");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->get_task_file_size(), kContent.size());
    // The start's clean-up kept the temporary file of the record.
    EXPECT_TRUE(fs::exists(temp_files[0]));

    SchedulerState state{manager_->get_task_count()};
    EXPECT_TRUE(eventually([&] {
        run_scheduler_pass(*manager_, state);
        return storage->uploaded("crash.txt").has_value();
    }));
    EXPECT_EQ(storage->uploaded("crash.txt"), kContent);
    EXPECT_TRUE(eventually([&] {
        run_scheduler_pass(*manager_, state);
        return manager_->get_task_count() == 0;
    }));
    cloud_api_registry().remove("KeepingCloud", "keeper");
}

}  // namespace
}  // namespace cloudapi
