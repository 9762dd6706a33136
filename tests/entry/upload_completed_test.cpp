// Finishing uploads of locally written files: the old cloud file goes, the
// upload takes the entry's name and folder, the local file goes; a
// cancelled upload keeps both, a deleted file's upload closes its handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "transfers/download/downloader_table.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/upload_completed.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "entry_test_support.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::clock;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::lazy_read;
using cloudapi::transfers::queue::complete_upload_and_update_cache;
using cloudapi::vfs::OpenFile;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::UploadEnd;
using cloudapi::vfs::entry::create_file_entry;
using cloudapi::vfs::entry::delete_entry;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::entry_truncate;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::on_upload_completed;
using cloudapi::vfs::entry::open_downloader;
using cloudapi::vfs::entry::rename_api;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::rename_by_path;
using cloudapi::vfs::fs::write_by_fh;

namespace {

using testing::bytes_of;
using testing::EntryTest;
using testing::run;

class UploadCompleted : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        d_id = fake->add_folder(fake->root_id(), "d");
        e_id = fake->add_folder(fake->root_id(), "e");
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
    }

    // A new file /acc/d/<name> with `content` written through its handle,
    // which the caller removes from the table.
    std::pair<std::uint64_t, EntryPtr> new_file(const std::string& name, const std::string& content) {
        auto created = run(create_file_entry(ProcessInfo{}, "/acc/d/" + name, 0x102));
        EXPECT_TRUE(created) << created.error().display();
        if (!created) return {0, nullptr};
        EXPECT_TRUE(run(write_by_fh(*get_file_system(), created->first, bytes_of(content), 0)));
        return *created;
    }

    // The names a listing of the folder fetched from the storage shows.
    std::vector<std::string> names_in(const std::string& folder) {
        std::vector<std::string> names;
        auto listed = run(get_subfiles(*get_file_system(), std::nullopt, folder, true, false, false));
        EXPECT_TRUE(listed) << folder << ": " << (listed ? "" : listed.error().display());
        if (listed) {
            for (const auto& child : *listed) names.push_back(child->get_name());
        }
        return names;
    }

    // /acc/d/<name> with old cloud content, then written locally.
    EntryPtr written(const std::string& name) {
        fake->add_file(d_id, name, "old");
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
        const EntryPtr file = find("/acc/d/" + name);
        EXPECT_TRUE(run(entry_write(*file, fh, bytes_of("new content"), 0)));
        EXPECT_TRUE(run(open_downloader(*file, fh, 0)));
        return file;
    }

    // What a storage's upload does: the new object under the upload name in
    // the folder where writing began, its id given to the entry.
    std::string upload(const EntryPtr& file) {
        const std::string id = fake->add_file(d_id, file->get_stored_name(), "new content");
        file->set_id(id);
        return id;
    }

    std::size_t calls_of(const std::string& call) const {
        const auto all = fake->calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }

    std::string d_id;
    std::string e_id;
    const std::uint64_t fh = fh_table().next_fh();
};

TEST_F(UploadCompleted, TheUploadReplacesTheOldFileUnderTheEntrysName) {
    const EntryPtr file = written("a.txt");
    const std::string old_id = file->get_id();
    const std::string temp = file->get_local_entry()->entry()->get_id();
    const std::string new_id = upload(file);
    run(on_upload_completed(*file, UploadEnd::Uploaded));

    EXPECT_FALSE(fake->item(old_id));
    ASSERT_TRUE(fake->item(new_id));
    EXPECT_EQ(fake->item(new_id)->name, "a.txt");
    EXPECT_EQ(fake->item(new_id)->parent_id, d_id);
    EXPECT_EQ(calls_of("move_entry " + new_id), 0u);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(file->get_local_entry());
    EXPECT_FALSE(file->get_download_size_cell());
    EXPECT_FALSE(file->get_shadow_id());
    EXPECT_FALSE(downloaders().find(VPath("/acc/d/a.txt")));
}

// A file read before it was written over is read afresh once its upload is
// in place: the link and the blocks of the version it replaced are not used
// for it, even while that version is still there (a delete the service
// finishes later, or one that failed).
TEST_F(UploadCompleted, AReadAfterTheUploadGetsTheNewContent) {
    const std::string old_id = fake->add_file(d_id, "r.txt", "old");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    const EntryPtr file = find("/acc/d/r.txt");
    auto before = run(lazy_read(*file, fh, 0, 100));
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(testing::text_of(*before), "old");

    fake->fail_on("delete", old_id, CoreError(ErrorKind::PermissionDenied, "not yet"));
    ASSERT_TRUE(run(entry_write(*file, fh, bytes_of("new content"), 0)));
    upload(file);
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(fake->item(old_id));
    ASSERT_FALSE(file->get_local_entry());

    auto after = run(lazy_read(*file, fh, 0, 100));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(testing::text_of(*after), "new content");
}

TEST_F(UploadCompleted, AFileRenamedAndMovedWhileWrittenIsPutWhereItIsNow) {
    const EntryPtr file = written("a.txt");
    file->set_name("b.txt");
    file->set_parent(*find("/acc/e"));
    const std::string new_id = upload(file);
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(fake->item(new_id));
    EXPECT_EQ(fake->item(new_id)->name, "b.txt");
    EXPECT_EQ(fake->item(new_id)->parent_id, e_id);
}

TEST_F(UploadCompleted, AStorageThatKeepsTheIdKeepsItsFile) {
    const EntryPtr file = written("same.txt");
    const std::string id = file->get_id();
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    EXPECT_EQ(calls_of("delete " + id), 0u);
    EXPECT_TRUE(fake->item(id));
    EXPECT_FALSE(file->get_local_entry());
}

TEST_F(UploadCompleted, ACancelledUploadKeepsTheOldFileAndTheLocalFile) {
    const EntryPtr file = written("keep.txt");
    const std::string old_id = file->get_id();
    const auto local = file->get_local_entry();
    run(on_upload_completed(*file, UploadEnd::Cancelled));
    EXPECT_TRUE(fake->item(old_id));
    EXPECT_EQ(file->get_local_entry(), local);
    EXPECT_TRUE(std::filesystem::exists(local->entry()->get_id()));
    EXPECT_EQ(file->get_shadow_id(), old_id);
    EXPECT_TRUE(file->get_download_size_cell());
    run(on_upload_completed(*file, UploadEnd::Deleted));
}

TEST_F(UploadCompleted, ADeletedFilesUploadClosesItsHandlesAndDeletesTheLocalFile) {
    const EntryPtr file = written("deleted.txt");
    const std::string old_id = file->get_id();
    const std::string temp = file->get_local_entry()->entry()->get_id();
    fh_table().insert(fh, OpenFile{{}, file});
    const std::string new_id = upload(file);
    run(on_upload_completed(*file, UploadEnd::Deleted));
    EXPECT_FALSE(fh_table().find(fh));
    EXPECT_FALSE(fake->item(old_id));
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(file->get_local_entry());
    EXPECT_EQ(calls_of("rename_entry " + new_id), 0u);
}

// A delete between an upload's landing and its completion takes both
// objects: the upload's, which the entry names now, and the old version the
// completion would have deleted, which otherwise stays and brings the file
// back at the next listing. Closed, or still open (its handles keep the
// local copy).
TEST_F(UploadCompleted, ADeleteBeforeTheCompletionOfALandedUploadTakesTheOldVersionToo) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "closed");
        const std::string name = open ? "open.txt" : "closed.txt";
        const EntryPtr file = written(name);
        const std::string old_id = file->get_id();
        const std::uint64_t handle = fh_table().next_fh();
        if (open) fh_table().insert(handle, OpenFile{{}, file});
        const std::string new_id = upload(file);
        auto deleted = run(delete_entry(*file, true));
        ASSERT_TRUE(deleted) << deleted.error().display();
        EXPECT_FALSE(fake->item(new_id)) << "the landed upload stays at the storage";
        EXPECT_FALSE(fake->item(old_id)) << "the old version stays at the storage";
        run(on_upload_completed(*file, UploadEnd::Deleted));
        if (open) fh_table().remove(handle);
        EXPECT_EQ(names_in("/acc/d"), std::vector<std::string>{});
    }
}

// A rename or delete of the file while its upload is being put in place
// (here: while the upload's own rename is under way) waits for it, and then
// reaches the uploaded file: before, it went to the local file and the old
// version, and the uploaded file stayed under the upload's name.
TEST_F(UploadCompleted, ARenameOrDeleteWhileTheUploadIsPutInPlaceReachesTheUpload) {
    struct Case {
        std::string name;
        std::function<Task<VoidResult>(EntryPtr)> act;
        std::optional<std::string> cloud_name;  // none: the uploaded file is gone
    };
    const std::vector<Case> cases = {
        {"renamed.txt", [](EntryPtr file) { return rename_api(*file, "c.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree); }, "c.txt"},
        {"deleted.txt", [](EntryPtr file) { return delete_entry(*file, true); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EntryPtr file = written(c.name);
        const std::string new_id = upload(file);
        auto user = std::make_shared<std::optional<TaskHandle<VoidResult>>>();
        fake->before_next("rename_entry", [file, user, act = c.act]() -> Task<void> {
            *user = spawn_task(main_runtime(), act(file));
            // Long enough for it to finish when nothing holds it back.
            for (int i = 0; i < 100 && !(*user)->is_finished(); ++i) {
                co_await clock().sleep(std::chrono::milliseconds(5));
            }
        });
        run(on_upload_completed(*file, UploadEnd::Uploaded));
        ASSERT_TRUE(user->has_value());
        auto done = run((*user)->join());
        ASSERT_TRUE(done && *done) << (done ? done->error().display() : "task failed");
        EXPECT_FALSE(file->get_local_entry());
        if (c.cloud_name) {
            ASSERT_TRUE(fake->item(new_id));
            EXPECT_EQ(fake->item(new_id)->name, *c.cloud_name);
            EXPECT_EQ(file->get_name(), *c.cloud_name);
        } else {
            EXPECT_FALSE(fake->item(new_id));
        }
    }
}

TEST_F(UploadCompleted, ANewFileHasNoOldFileAndNoUploadName) {
    const ProcessInfo process{};
    auto created = run(create_file_entry(process, "/acc/d/fresh.txt", 0x102));
    ASSERT_TRUE(created) << created.error().display();
    const EntryPtr file = created->second;
    ASSERT_TRUE(run(write_by_fh(*get_file_system(), created->first, bytes_of("hello"), 0)));
    const std::string temp = file->get_local_entry()->entry()->get_id();
    const auto calls = fake->calls().size();
    const std::string id = fake->add_file(d_id, "fresh.txt", "hello");
    file->set_id(id);
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    EXPECT_EQ(fake->calls().size(), calls);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(file->get_local_entry());
    fh_table().remove(created->first);
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    EXPECT_NE(testing::logged_text().find("/acc/d/fresh.txt on_upload_complete but no localfileentry"),
              std::string::npos);
}

// A new file is here only until its upload's completion has let go of the
// local copy: a listing whose answer from the storage came before the
// upload's object was there (fetched as the upload ended, merged while its
// completion runs) still shows it, and its folder's cached listing keeps
// it. Once the completion is done the storage lists it.
TEST_F(UploadCompleted, ANewFileStaysListedWhileItsUploadsCompletionRuns) {
    const auto [handle, file] = new_file("n.txt", "hello");
    ASSERT_TRUE(file);
    fh_table().remove(handle);

    auto busy = run(file->operation_lock().lock());
    std::optional<VoidResult> completed;
    std::thread completer([&] { completed = run(complete_upload_and_update_cache(*get_file_system(), file, true)); });
    for (int i = 0; i < 1000 && file->operation_lock().waiters() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The listing below runs while the completion has begun (it waits for
    // the file), else the test would show nothing.
    const bool completion_waits = file->operation_lock().waiters() >= 1;
    const auto meanwhile = names_in("/acc/d");
    file->set_id(fake->add_file(d_id, "n.txt", "hello"));
    busy.unlock();
    completer.join();
    ASSERT_TRUE(completion_waits);
    EXPECT_EQ(meanwhile, std::vector<std::string>{"n.txt"}) << "the file left the tree while its upload ended";
    ASSERT_TRUE(completed && *completed);
    EXPECT_FALSE(file->get_local_entry());
    EXPECT_FALSE(get_file_system()->entries_by_path.find(VPath("/acc/d/n.txt")));
    EXPECT_EQ(names_in("/acc/d"), std::vector<std::string>{"n.txt"});
}

// A new file renamed over another new file whose upload has just stored it
// (its completion waiting for the rename): that object is at the name now,
// and the file that took the name stands in for it as for any stored file
// it replaces. Its own upload replaces it, and nothing of the other file
// stays at the storage.
TEST_F(UploadCompleted, ARenameOverANewFileWhoseUploadJustLandedReplacesThatUpload) {
    const auto [renamed_handle, renamed] = new_file("a.txt", "new content");
    const auto [replaced_handle, replaced] = new_file("b.txt", "replaced content");
    ASSERT_TRUE(renamed && replaced);
    fh_table().remove(renamed_handle);
    fh_table().remove(replaced_handle);
    const std::string landed = fake->add_file(d_id, "b.txt", "replaced content");
    replaced->set_id(landed);
    replaced->set_uploaded_id(landed);
    auto moved = run(rename_by_path(*get_file_system(), ProcessInfo{}, "/acc/d/a.txt", "/acc/d/b.txt", false));
    ASSERT_TRUE(moved) << moved.error().display();

    const std::string uploaded = upload(renamed);
    ASSERT_TRUE(run(on_upload_completed(*renamed, UploadEnd::Uploaded)));
    EXPECT_FALSE(fake->item(landed)) << "the replaced file's upload stays at the storage";
    ASSERT_TRUE(fake->item(uploaded));
    EXPECT_EQ(fake->item(uploaded)->name, "b.txt");
    EXPECT_EQ(fake->item(uploaded)->content, "new content");
    EXPECT_FALSE(renamed->get_local_entry());
}

// An upload that ends after the file took more bytes than it read (a drive
// handle appending, or cutting, while the upload finished) stores what it
// read, and the local copy stays over it with the later bytes: the next
// upload replaces the stored version, and until then reads give the file
// whole, the bytes never written locally from the stored version.
TEST_F(UploadCompleted, AnUploadEndingAfterALaterWriteKeepsTheLocalCopyForTheNextUpload) {
    struct Case {
        std::string name;
        std::function<Task<VoidResult>(EntryPtr, std::uint64_t)> change;  // after the upload read
        std::string content;  // the file's content afterwards
    };
    const std::vector<Case> cases = {
        {"appended.txt",
         [](EntryPtr file, std::uint64_t fh) -> Task<VoidResult> {
             const std::uint64_t at_end = ~std::uint64_t{0};
             auto written = co_await entry_write(*file, fh, bytes_of(" + appended"), at_end);
             if (!written) co_return std::unexpected(written.error());
             co_return VoidResult{};
         },
         "NEW content here + appended"},
        {"cut.txt", [](EntryPtr file, std::uint64_t fh) { return entry_truncate(*file, fh, 7, 0); }, "NEW con"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_id = fake->add_file(d_id, c.name, "old content here");
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
        const EntryPtr file = find("/acc/d/" + c.name);
        ASSERT_TRUE(run(entry_write(*file, fh, bytes_of("NEW"), 0)));
        const auto local = file->get_local_entry();
        local->note_upload_reads();
        const std::string first = fake->add_file(d_id, file->get_stored_name(), "NEW content here");
        file->set_id(first);
        ASSERT_TRUE(run(c.change(file, fh)));
        run(on_upload_completed(*file, UploadEnd::Uploaded));

        EXPECT_FALSE(fake->item(old_id));
        ASSERT_TRUE(fake->item(first));
        EXPECT_EQ(fake->item(first)->name, c.name);
        ASSERT_EQ(file->get_local_entry(), local) << "the later bytes went with the local copy";
        EXPECT_TRUE(std::filesystem::exists(local->entry()->get_id()));
        EXPECT_EQ(file->get_shadow_id(), first);
        auto read = run(entry_read(*file, fh, 0, 100));
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(testing::text_of(*read), c.content);

        // The next upload, of the whole file, replaces the stored version.
        local->note_upload_reads();
        const std::string second = fake->add_file(d_id, file->get_stored_name(), c.content);
        file->set_id(second);
        run(on_upload_completed(*file, UploadEnd::Uploaded));
        EXPECT_FALSE(fake->item(first));
        ASSERT_TRUE(fake->item(second));
        EXPECT_EQ(fake->item(second)->name, c.name);
        EXPECT_FALSE(file->get_local_entry());
        EXPECT_FALSE(std::filesystem::exists(local->entry()->get_id()));
    }
}

// A new file written again as its first upload ended, on a storage whose
// ids are paths (the upload says where it landed): the uploaded object is
// the file's stored version below a local copy that holds the whole file.
// A delete before the next upload deletes it, and a rename takes it along.
TEST_F(UploadCompleted, ANewFileWrittenAsItsFirstUploadEndedKeepsItsUploadedObject) {
    struct Case {
        std::string name;
        std::function<Task<VoidResult>(EntryPtr)> change;
        std::optional<std::string> stored_as;  // none: the object is gone
    };
    const std::vector<Case> cases = {
        {"deleted.txt", [](EntryPtr file) { return delete_entry(*file, true); }, std::nullopt},
        {"renamed.txt",
         [](EntryPtr file) { return rename_api(*file, "moved.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree); },
         "moved.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [handle, file] = new_file(c.name, "first");
        ASSERT_TRUE(file);
        const auto local = file->get_local_entry();
        local->note_upload_reads();
        const std::string landed = fake->add_file(d_id, c.name, "first");
        file->set_id(landed);
        file->set_uploaded_id(landed);
        ASSERT_TRUE(run(write_by_fh(*get_file_system(), handle, bytes_of(" + later"), 5)));
        ASSERT_TRUE(run(on_upload_completed(*file, UploadEnd::Uploaded)));
        ASSERT_EQ(file->get_local_entry(), local) << "the later bytes went with the local copy";
        fh_table().remove(handle);

        ASSERT_TRUE(run(c.change(file)));
        if (c.stored_as) {
            ASSERT_TRUE(fake->item(landed)) << "the upload's object is gone";
            EXPECT_EQ(fake->item(landed)->name, *c.stored_as) << "the upload's object stayed under the old name";
        } else {
            EXPECT_FALSE(fake->item(landed)) << "the deleted file's stored version stays at the storage";
        }
    }
}

// A writer that took the local copy just before the upload's completion let
// it go (a drive handle appending as the upload ended, its write arriving
// after the completion judged the copy unchanged): the write never lands
// in the copy that goes, which would lose it while answering success. It
// is refused there, and through the entry it goes to a new copy over the
// uploaded version, which the next upload stores. The two orders are run
// side by side many times: either the write comes first and the copy stays
// for the next upload, or it comes after and lands in the new copy.
TEST_F(UploadCompleted, AWriteThatMeetsTheCopyAnUploadLetGoLandsInTheNextCopy) {
    fake->add_file(d_id, "w.txt", "old content here");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    const EntryPtr file = find("/acc/d/w.txt");
    ASSERT_TRUE(run(entry_write(*file, fh, bytes_of("NEW"), 0)));
    const auto local = file->get_local_entry();
    local->note_upload_reads();
    file->set_id(fake->add_file(d_id, file->get_stored_name(), "NEW content here"));
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_FALSE(file->get_local_entry());
    ASSERT_FALSE(std::filesystem::exists(local->entry()->get_id()));

    auto refused = run(local->write_at(fh, bytes_of(" + late"), 16));
    ASSERT_FALSE(refused) << "a write into the copy that went was answered " << *refused;
    EXPECT_EQ(refused.error().kind(), ErrorKind::LocationChanged);
    ASSERT_TRUE(run(entry_write(*file, fh, bytes_of(" + late"), 16)));
    const auto next = file->get_local_entry();
    ASSERT_TRUE(next);
    auto read = run(entry_read(*file, fh, 0, 100));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(testing::text_of(*read), "NEW content here + late");
}

TEST_F(UploadCompleted, AppendsAsTheUploadEndsAreNeverLost) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "race" + std::to_string(round) + ".txt";
        fake->add_file(d_id, name, "old content here");
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
        const EntryPtr file = find("/acc/d/" + name);
        ASSERT_TRUE(run(entry_write(*file, fh, bytes_of("NEW"), 0)));
        file->get_local_entry()->note_upload_reads();
        file->set_id(fake->add_file(d_id, file->get_stored_name(), "NEW content here"));
        auto completion = spawn_task(main_runtime(), on_upload_completed(*file, UploadEnd::Uploaded));
        auto appended = run(entry_write(*file, fh, bytes_of(" + appended"), 16));
        (void)run(completion.join());
        ASSERT_TRUE(appended) << appended.error().display();
        auto read = run(entry_read(*file, fh, 0, 100));
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(testing::text_of(*read), "NEW content here + appended");
        ASSERT_TRUE(file->get_local_entry()) << "the appended bytes went with the copy";
    }
}

// On a storage that replaces a file in the step that renames another over
// it: an upload of the replaced file that was still running then and ends
// after the rename takes no name (neither the file's, which the renamed
// file has now, nor the hidden one the replaced file left under), and what
// it uploaded goes again.
class UploadCompletedAfterAReplace : public UploadCompleted {
protected:
    UploadCompletedAfterAReplace() { replaces_in_one_step = true; }
};

TEST_F(UploadCompletedAfterAReplace, AnUploadEndingAfterItsFileWasRenamedOverIsNotKept) {
    const EntryPtr file = written("a.txt");
    const std::string renamed_id = fake->add_file(d_id, "b.txt", "renamed over it");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    auto replaced = run(rename_by_path(*get_file_system(), ProcessInfo{}, "/acc/d/b.txt", "/acc/d/a.txt", false));
    ASSERT_TRUE(replaced) << replaced.error().display();

    const std::string uploaded = upload(file);
    run(on_upload_completed(*file, UploadEnd::Uploaded));

    const auto left = fake->item(uploaded);
    EXPECT_FALSE(left) << "the upload stays as " << left->name;
    ASSERT_TRUE(fake->item(renamed_id));
    EXPECT_EQ(fake->item(renamed_id)->name, "a.txt");
    EXPECT_FALSE(file->get_local_entry());
}

// Where ids are paths an upload of the replaced file that landed before the
// rename lies under the name the renamed file took: the rename's replace
// wrote over it, and the upload's end deletes nothing there. (The fake's
// ids are not paths: the upload is made to have landed at the id the
// renamed file keeps.)
TEST_F(UploadCompletedAfterAReplace, AnUploadThatLandedUnderTheNameTheRenameTookDeletesNothingThere) {
    const EntryPtr file = written("a.txt");
    const std::string renamed_id = fake->add_file(d_id, "b.txt", "renamed over it");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    file->set_uploaded_id(renamed_id);
    auto replaced = run(rename_by_path(*get_file_system(), ProcessInfo{}, "/acc/d/b.txt", "/acc/d/a.txt", false));
    ASSERT_TRUE(replaced) << replaced.error().display();

    run(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(fake->item(renamed_id)) << "the upload's end deleted the renamed file's object";
    EXPECT_EQ(fake->item(renamed_id)->name, "a.txt");
    EXPECT_EQ(fake->item(renamed_id)->content, "renamed over it");
    EXPECT_FALSE(file->get_local_entry());
}

// An upload of the replaced file that landed before the rename (a rename
// waits for an upload landing under the name) lies under its upload name:
// the rename stops that upload before its completion, and nothing else
// would ever take the object away. It goes with the replaced file, and the
// upload's end, should it still come, deletes nothing of the file that took
// the name.
TEST_F(UploadCompletedAfterAReplace, AnUploadThatLandedBeforeTheRenameGoesWithTheReplacedFile) {
    const EntryPtr file = written("a.txt");
    const std::string renamed_id = fake->add_file(d_id, "b.txt", "renamed over it");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    const std::string landed = upload(file);
    file->set_uploaded_id(landed);
    auto replaced = run(rename_by_path(*get_file_system(), ProcessInfo{}, "/acc/d/b.txt", "/acc/d/a.txt", false));
    ASSERT_TRUE(replaced) << replaced.error().display();

    const auto left = fake->item(landed);
    EXPECT_FALSE(left) << "the replaced file's landed upload stays as " << left->name;
    run(on_upload_completed(*file, UploadEnd::Uploaded));
    ASSERT_TRUE(fake->item(renamed_id)) << "the upload's end deleted the renamed file's object";
    EXPECT_EQ(fake->item(renamed_id)->name, "a.txt");
    EXPECT_EQ(fake->item(renamed_id)->content, "renamed over it");
}

// Where ids are paths the file that took the name has the replaced file's
// id: a handle open on it is not one of the replaced file's, whose local
// copy goes when its upload ends (else nothing would ever remove it).
TEST_F(UploadCompletedAfterAReplace, AHandleOfTheFileThatTookTheNameKeepsNoCopyOfTheReplacedOne) {
    const EntryPtr file = written("a.txt");
    const std::string temp = file->get_local_entry()->entry()->get_id();
    fake->add_file(d_id, "b.txt", "renamed over it");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/d", true, false, false)));
    auto replaced = run(rename_by_path(*get_file_system(), ProcessInfo{}, "/acc/d/b.txt", "/acc/d/a.txt", false));
    ASSERT_TRUE(replaced) << replaced.error().display();
    upload(file);
    const EntryPtr taker = find("/acc/d/a.txt");
    ASSERT_TRUE(taker);
    ASSERT_FALSE(taker->shares_state_with(*file));
    taker->set_id(file->get_id());
    const std::uint64_t reader = fh_table().next_fh();
    fh_table().insert(reader, OpenFile{{}, taker});

    run(on_upload_completed(*file, UploadEnd::Uploaded));
    fh_table().remove(reader);
    EXPECT_FALSE(file->get_local_entry()) << "the replaced file's copy stays for another file's handle";
    EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
}  // namespace cloudapi
