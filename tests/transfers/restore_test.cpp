// A restart: a new queue on the same "tavrin.db" takes up the pending tasks,
// keeps what it cannot rebuild yet, and moves a temporary file that no
// record claims to the recovery folder instead of deleting it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vfs/entry/names.hpp"
#include "settings/kv_store.hpp"
#include "support/fake_provider.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfer_fixture.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::block_on;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;
using cloudapi::settings::KvStore;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::add_upload_task;
using cloudapi::transfers::queue::restore_upload_queue;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using testing::TransferFixture;

// Pending uploads go to an account of the in-memory fake storage, mounted
// at "/fake", which keeps the sizes its entries are given.
class Restore : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        fake_ = std::make_shared<testing::FakeProvider>();
        cloud_api_registry().insert(fake_, "/fake");
        top_ = std::make_shared<Entry>(Entry::new_root());
        fake_folder_ = fake_->root_entry();
        fake_folder_->set_parent(*top_);
        hand_off_->add_entry(fake_folder_->get_path(), fake_folder_);
    }
    void TearDown() override {
        cloud_api_registry().remove(fake_->api_name(), fake_->api_user());
        TransferFixture::TearDown();
    }

    std::vector<std::string> stored_keys() const {
        std::vector<std::string> out;
        for (const auto& [key, value] : manager_->stored_records()) out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    }
    // A temporary file that no task uses, and a file of the user's.
    void leave_junk() {
        junk_ = temp_ / new_uuid_text();
        write(junk_, "junk");
        users_ = temp_ / "notes.txt";
        write(users_, "mine");
    }
    void queue_written(const std::string& name, const std::string& content) {
        add_upload_task(*manager_, written_file(name, content, fake_folder_), ProcessInfo{}, true);
    }
    TransferTaskPtr find(const std::string& name) const { return manager_->find(path_of(name)); }
    // Whether the unclaimed file was moved to the recovery folder whole.
    bool junk_recovered() const {
        const auto moved = temp_ / "recovered" / junk_.filename();
        return !std::filesystem::exists(junk_) && read(moved) == "junk";
    }
    std::string path_of(const std::string& name) const { return fake_folder_->get_path() + "/" + name; }
    void restore() { block_on(restore_upload_queue(*manager_)); }

    std::filesystem::path junk_;
    std::filesystem::path users_;
    std::shared_ptr<testing::FakeProvider> fake_;
    EntryPtr top_;
    EntryPtr fake_folder_;
};

TEST_F(Restore, PendingUploadsComeBackAfterARestart) {
    queue_written("a.txt", "first file");
    queue_written("b.txt", "second");
    const auto b_temp = temp_file_of(find("b.txt")->get_task_entry());
    ASSERT_TRUE(manager_->dump_upload_db());
    leave_junk();

    restart();
    restore();
    ASSERT_EQ(manager_->get_task_count(), 2u);
    const auto a = find("a.txt");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_EQ(a->get_task_file_size(), 10u);
    EXPECT_EQ(a->process_info().extra_info, "upload");
    EXPECT_EQ(temp_file_of(find("b.txt")->get_task_entry()), b_temp);
    EXPECT_TRUE(std::filesystem::exists(b_temp));
    EXPECT_TRUE(junk_recovered());
    EXPECT_TRUE(std::filesystem::exists(users_));
    auto shown = hand_off_->shown();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{path_of("a.txt"), path_of("b.txt")}));
}

TEST_F(Restore, RecordsThatCannotBeRebuiltNowAreKeptWithTheirFiles) {
    // An upload into an account that is not back yet.
    const auto offline_temp = temp_ / new_uuid_text();
    write(offline_temp, "wait for me");
    UploadTask offline;
    offline.source = UploadSource{UploadSource::SourcePath, offline_temp.string()};
    offline.parent_path = "/account-not-restored";
    offline.name = "o.txt";
    offline.size = 11;
    ASSERT_TRUE(manager_->save_upload_record("/account-not-restored/o.txt", TaskKind::Upload, offline));
    // A copy, which is rebuilt without an entry.
    UploadTask copy;
    copy.source = UploadSource{UploadSource::RemotePath, "/elsewhere/c.txt"};
    copy.parent_path = "/fake-user";
    copy.name = "c.txt";
    ASSERT_TRUE(manager_->save_upload_record(path_of("c.txt"), TaskKind::Copy, copy));
    // An upload with resumable state, and one whose temporary file vanished.
    queue_written("resumable.txt", "0123456789");
    const EntryPtr resumable = find("resumable.txt")->get_task_entry();
    resumable->set_optional_text(TextCell::UploadInfo, "{}");
    manager_->update_upload_info_in_db(resumable->get_id());
    queue_written("vanished.txt", "gone");
    std::filesystem::remove(temp_file_of(find("vanished.txt")->get_task_entry()));
    ASSERT_TRUE(manager_->dump_upload_db());
    leave_junk();

    restart();
    restore();
    // The record whose temporary file vanished stays, its task in error
    // for good and its file not shown: the file may be on a disk that is
    // not mounted yet.
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"/account-not-restored/o.txt", path_of("c.txt"),
                                                       path_of("resumable.txt"), path_of("vanished.txt")}));
    const auto vanished = find("vanished.txt");
    ASSERT_TRUE(vanished);
    EXPECT_TRUE(vanished->get_task_status().is(TaskStatus::FatalError));
    EXPECT_NE(vanished->get_task_status().message.find("was not found"), std::string::npos)
        << vanished->get_task_status().message;
    auto shown = hand_off_->shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "vanished.txt"), 0);
    EXPECT_FALSE(manager_->find("/account-not-restored/o.txt"));
    EXPECT_TRUE(std::filesystem::exists(offline_temp));
    EXPECT_TRUE(find("resumable.txt")->get_task_status().is(TaskStatus::Inqueue));
    const auto restored_copy = find("c.txt");
    ASSERT_TRUE(restored_copy);
    EXPECT_FALSE(restored_copy->get_task_entry());
    EXPECT_TRUE(restored_copy->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_TRUE(junk_recovered());
    EXPECT_TRUE(std::filesystem::exists(users_));

    // Once the account is back, the next start takes the upload up.
    hand_off_->add_entry("/account-not-restored", fake_folder_);
    restart();
    restore();
    ASSERT_TRUE(manager_->find("/account-not-restored/o.txt"));
    EXPECT_EQ(manager_->find("/account-not-restored/o.txt")->get_task_file_size(), 11u);
}

TEST_F(Restore, AnUndecodableRecordStaysAndSparesEveryTemporaryFile) {
    queue_written("a.txt", "x");
    ASSERT_TRUE(manager_->dump_upload_db());
    manager_.reset();
    {
        KvStore store = KvStore::load_or_create(store_path());
        store.set("/broken", std::string("\x02\0\0\0", 4));
        ASSERT_TRUE(store.dump());
    }
    leave_junk();
    restart();
    restore();
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"/broken", path_of("a.txt")}));
    EXPECT_EQ(manager_->get_task_count(), 1u);
    EXPECT_TRUE(std::filesystem::exists(junk_));
}

// A store cut short: what it still holds whole comes back, the file of the
// record lost in the cut goes to the recovery folder, and nothing is
// deleted, at this start or the next.
TEST_F(Restore, ATornStoreIsSetAsideItsWholeRecordsRecoveredAndNoTemporaryFileIsDeleted) {
    queue_written("a.txt", "x");
    queue_written("b.txt", "y");
    const auto a_temp = temp_file_of(find("a.txt")->get_task_entry());
    const auto b_temp = temp_file_of(find("b.txt")->get_task_entry());
    ASSERT_TRUE(manager_->dump_upload_db());
    const auto size = std::filesystem::file_size(store_path());
    // Into the last record's value: that record is lost, the other is whole.
    std::filesystem::resize_file(store_path(), size - 12);
    leave_junk();

    restart();
    EXPECT_TRUE(manager_->store_was_set_aside());
    restore();
    ASSERT_EQ(manager_->get_task_count(), 1u);
    const bool a_kept = static_cast<bool>(find("a.txt"));
    const auto lost_temp = a_kept ? b_temp : a_temp;
    EXPECT_TRUE(std::filesystem::exists(a_kept ? a_temp : b_temp));
    EXPECT_TRUE(junk_recovered());
    EXPECT_EQ(read(temp_ / "recovered" / lost_temp.filename()), a_kept ? "y" : "x");
    restart();
    restore();
    EXPECT_EQ(manager_->get_task_count(), 1u);
    EXPECT_EQ(read(temp_ / "recovered" / lost_temp.filename()), a_kept ? "y" : "x");
    bool set_aside = false;
    for (const auto& item : std::filesystem::directory_iterator(base_)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("tavrin.db.") && name.size() == std::string("tavrin.db.").size() + 21)
            set_aside = true;
    }
    EXPECT_TRUE(set_aside);
}

// An upload is interrupted with resumable state kept for its bytes; the file
// is written again before the next start. The new task must not take the old
// state along, or the restart would resume the old upload with new bytes.
TEST_F(Restore, ARewrittenFileIsNotResumedFromTheEarlierUploadsState) {
    const EntryPtr entry = written_file("a.txt", "first content", fake_folder_);
    add_upload_task(*manager_, entry, ProcessInfo{}, true);
    entry->set_optional_text(TextCell::UploadInfo, "{\"session\":\"old\"}");
    manager_->update_upload_info_in_db(entry->get_id());
    ASSERT_TRUE(find("a.txt")->get_upload_record().upload_info_string);

    write(temp_file_of(entry), "second, longer content");
    entry->refresh_size_from_local_file();
    add_upload_task(*manager_, entry, ProcessInfo{}, false);
    EXPECT_FALSE(entry->get_upload_info_string());
    EXPECT_FALSE(find("a.txt")->get_upload_record().upload_info_string);
    ASSERT_TRUE(manager_->dump_upload_db());

    restart();
    restore();
    const auto restored = find("a.txt");
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_FALSE(restored->get_upload_record().upload_info_string);
    EXPECT_FALSE(restored->get_task_entry()->get_upload_info_string());
    EXPECT_EQ(restored->get_task_file_size(), 22u);
}

// While a slow start still restores the queue, a file is written (through a
// mount, WebDAV or the API) and queued: the clean-up at the end of the
// restore must not take its temporary file for junk, although no record that
// the restore read names it.
TEST_F(Restore, AFileWrittenWhileASlowRestoreRunsIsNotJunk) {
    queue_written("a.txt", "queued before the stop");
    const auto a_temp = temp_file_of(find("a.txt")->get_task_entry());
    ASSERT_TRUE(manager_->dump_upload_db());
    leave_junk();
    restart();

    hand_off_->hold_finds();
    auto restoring = spawn_task(main_runtime().executor(), restore_upload_queue(*manager_));
    ASSERT_TRUE(eventually([&] { return hand_off_->finds_waiting() > 0; }));
    const EntryPtr written = written_file("new.txt", "written during the restore", fake_folder_);
    add_upload_task(*manager_, written, ProcessInfo{}, false);
    hand_off_->release_finds();
    ASSERT_TRUE(block_on(restoring.join()));

    EXPECT_TRUE(std::filesystem::exists(temp_file_of(written)));
    EXPECT_TRUE(std::filesystem::exists(a_temp));
    EXPECT_TRUE(junk_recovered());
    EXPECT_TRUE(std::filesystem::exists(users_));
    EXPECT_TRUE(find("new.txt"));
    EXPECT_TRUE(find("a.txt"));
}

TEST_F(Restore, TasksQueuedWhileRestoringKeepTheirPlace) {
    queue_written("a.txt", "old content");
    queue_written("b.txt", "b");
    ASSERT_TRUE(manager_->dump_upload_db());
    restart();
    queue_written("a.txt", "new content");
    const auto newer = find("a.txt");
    restore();
    ASSERT_EQ(manager_->get_task_count(), 2u);
    EXPECT_EQ(find("a.txt"), newer);
    EXPECT_EQ(manager_->snapshot().front().first, path_of("a.txt"));
}

}  // namespace
}  // namespace cloudapi
