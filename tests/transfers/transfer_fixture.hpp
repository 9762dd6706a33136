// A transfer queue over its own "tavrin.db" in a fresh folder, a local-folder
// account as upload destination, a temporary folder for written files, and a
// recording file-system hand-off that tests can script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/local_tmp_file.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/temp_files.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/async_event.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::AsyncEvent;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::fail;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferManager;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadHandOff;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::file_clock_now;
using cloudapi::transfers::queue::set_upload_hand_off;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

// The file-system side of the queue as the tests need it: entries found by
// path from a table, a preprocessing step that moves a task straight on to
// Inqueue, handles numbered from 1000, scripted open failures, and a record
// of what the queue asked for.
class RecordingHandOff final : public UploadHandOff {
public:
    Task<void> run_preprocess_job(TransferTaskPtr task) override {
        task->set_task_status(TaskStatus::Preprocessing);
        task->set_retry_status(TaskStatus::WaitingforPreprocessing);
        {
            std::lock_guard lock(mutex_);
            ++preprocess_runs_;
        }
        task->set_task_status(TaskStatus::Inqueue);
        co_return;
    }
    Task<Result<EntryPtr>> find_by_path(std::string path) override {
        std::shared_ptr<AsyncEvent> gate;
        {
            std::lock_guard lock(mutex_);
            gate = find_gate_;
            if (gate) ++finds_waiting_;
        }
        if (gate) co_await gate->wait();
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(path);
        if (it == entries_.end()) co_return fail(ErrorKind::NotFound, path + " not found");
        co_return it->second;
    }
    Task<Result<EntryPtr>> prepare_upload_destination(ProcessInfo, UploadTask record) override {
        co_return co_await find_by_path(record.parent_path + "/" + record.name);
    }
    Task<Result<std::uint64_t>> open_entry_handle(EntryPtr, ProcessInfo process) override {
        std::shared_ptr<AsyncEvent> gate;
        {
            std::lock_guard lock(mutex_);
            gate = gate_;
        }
        if (gate) co_await gate->wait();
        std::lock_guard lock(mutex_);
        opened_by_.push_back(process.pid);
        if (!open_failures_.empty()) {
            CoreError error = open_failures_.front();
            open_failures_.erase(open_failures_.begin());
            co_return std::unexpected(std::move(error));
        }
        co_return next_fh_++;
    }
    Task<VoidResult> close_file_handle(std::uint64_t fh) override {
        std::lock_guard lock(mutex_);
        closed_.push_back(fh);
        co_return VoidResult{};
    }
    Task<VoidResult> complete_upload_and_update_cache(EntryPtr entry, bool completed) override {
        std::lock_guard lock(mutex_);
        completions_.emplace_back(entry->get_name(), completed);
        co_return VoidResult{};
    }
    void show_restored_entry(const EntryPtr&, const EntryPtr& entry) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(entry->get_name());
    }
    void send_created_event(std::string path, bool own) override {
        std::lock_guard lock(mutex_);
        created_events_.emplace_back(std::move(path), own);
    }

    void add_entry(const std::string& path, EntryPtr entry) {
        std::lock_guard lock(mutex_);
        entries_[path] = std::move(entry);
    }
    // Opens wait until release_opens().
    void hold_opens() {
        std::lock_guard lock(mutex_);
        gate_ = std::make_shared<AsyncEvent>();
    }
    void release_opens() {
        std::lock_guard lock(mutex_);
        if (gate_) gate_->set();
        gate_.reset();
    }
    // Lookups wait until release_finds() (a slow start).
    void hold_finds() {
        std::lock_guard lock(mutex_);
        find_gate_ = std::make_shared<AsyncEvent>();
    }
    void release_finds() {
        std::lock_guard lock(mutex_);
        if (find_gate_) find_gate_->set();
        find_gate_.reset();
    }
    std::size_t finds_waiting() const {
        std::lock_guard lock(mutex_);
        return finds_waiting_;
    }
    void fail_next_opens(std::vector<CoreError> errors) {
        std::lock_guard lock(mutex_);
        open_failures_ = std::move(errors);
    }
    std::size_t preprocess_runs() const {
        std::lock_guard lock(mutex_);
        return preprocess_runs_;
    }
    std::vector<std::pair<std::string, bool>> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::vector<std::string> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::pair<std::string, bool>> created_events() const {
        std::lock_guard lock(mutex_);
        return created_events_;
    }
    std::vector<std::uint64_t> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, EntryPtr> entries_;
    std::vector<CoreError> open_failures_;
    std::shared_ptr<AsyncEvent> gate_;
    std::shared_ptr<AsyncEvent> find_gate_;
    std::size_t finds_waiting_ = 0;
    std::uint64_t next_fh_ = 1000;
    std::size_t preprocess_runs_ = 0;
    std::vector<std::uint32_t> opened_by_;
    std::vector<std::uint64_t> closed_;
    std::vector<std::pair<std::string, bool>> completions_;
    std::vector<std::string> shown_;
    std::vector<std::pair<std::string, bool>> created_events_;
};

class TransferFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
                (std::string("transfer-") + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(base_);
        root_ = base_ / "dest";
        temp_ = base_ / "temp";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(temp_);
        update_system_settings([&](SystemSettings& settings) {
            settings.temp_file_location = temp_;
            settings.max_preprocess_tasks = 2;
            settings.max_process_tasks = 2;
            settings.upload_delay_secs = 0;
            settings.upload_ignored_extensions.clear();
        });
        // The account's folder holds both the destination folder and the
        // temporary folder: its entries read their sizes beneath it, and a
        // written file's id names its temporary file (see written_file).
        storage_ = std::make_shared<storages::LocalFsAPI>(base_.string());
        cloud_api_registry().insert(storage_, "/dest");
        folder_ = std::make_shared<Entry>(
            Entry::make(EntryAttr::make(root_.string(), "dest", FileType::Directory), *storage_));
        hand_off_ = std::make_shared<RecordingHandOff>();
        hand_off_->add_entry("/", folder_);
        set_upload_hand_off(hand_off_);
        manager_ = new_manager();
    }

    void TearDown() override {
        set_upload_hand_off(nullptr);
        manager_.reset();
        cloud_api_registry().remove("LocalFsAPI", base_.string());
        std::filesystem::remove_all(base_);
    }

    std::filesystem::path store_path() const { return base_ / "tavrin.db"; }

    // A new queue on the same store, as after a restart.
    void restart() {
        manager_.reset();
        manager_ = new_manager();
    }

    // A queue that starts now: the temporary files written before are those
    // of earlier runs (a tick of the files' clock lies between).
    std::unique_ptr<TransferManager> new_manager() const {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_unique<TransferManager>(store_path(), file_clock_now());
    }

    // A file written locally into `folder` (the destination folder by
    // default): its content in a temporary file of the temporary folder,
    // attached to a new entry.
    EntryPtr written_file(const std::string& name, const std::string& content,
                          EntryPtr folder = nullptr) {
        if (!folder) folder = folder_;
        const std::filesystem::path path = temp_ / new_uuid_text();
        write(path, content);
        auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
        EXPECT_TRUE(local) << local.error().display();
        FilledRanges filled;
        if (!content.empty()) filled.emplace_back(0, content.size() - 1);
        const auto storage = folder->get_api();
        // A file of a local-folder account reads its size from the file its
        // id names: here the temporary file, until the upload moves it.
        std::optional<std::string> id;
        if (storage->is_local()) id = path.string();
        auto entry = std::make_shared<Entry>(
            Entry::make(EntryAttr::make(id, name, FileType::RegularFile), *storage));
        entry->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
        entry->refresh_size_from_local_file();
        entry->set_parent(*folder);
        return entry;
    }

    // The temporary file behind a written entry.
    static std::filesystem::path temp_file_of(const EntryPtr& entry) {
        return std::filesystem::path(entry->get_local_entry()->entry()->get_id());
    }

    static void write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits (bounded, not timed) until `done` holds.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path temp_;
    std::shared_ptr<storages::LocalFsAPI> storage_;
    EntryPtr folder_;
    std::shared_ptr<RecordingHandOff> hand_off_;
    std::unique_ptr<TransferManager> manager_;
};

}  // namespace cloudapi::testing
