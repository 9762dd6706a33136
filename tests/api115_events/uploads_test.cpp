// Uploads to a 115 web account end with their defined errors: the content
// hash is computed and kept, saved object-storage state is refused, files
// of encrypted folders are refused by size or as retired, and the queue
// shows it on the task (preprocessing gives up at once on a plain file; an
// encrypted one fails four times, then for good).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storages/api115/events/uploads.hpp"
#include "storages/api115/removal_error.hpp"
#include "api115_events/web_account.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "storage/storage_test_support.hpp"
#include "transfers/transfer_fixture.hpp"
#include "transfers/queue/upload_job.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::block_on;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::run_upload_job;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::transfers::queue::run_preprocess_job;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using storages::api115::events::kWebFormUploadLimit;
using storages::api115::events::rapid_upload_115;
using storages::api115::events::read_fast_token;
using storages::api115::removal_error;
using storages::api115::events::upload_115;
using storages::api115::events::upload_with_webapi;

// Built from removal_error() so that the tests follow its wording. The first upload test also
// compares it with the full text, so a changed message is still noticed.
const std::string kServerText = "can't get upload info " + removal_error().display();

// Adds a registered 115 web account and a root entry for it to the transfer fixture, whose
// storage_ and manager_ the tests also use.
class Uploads115 : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        enable_file_logging();
        // The name begins with the user id 9003, which is what TearDown uses to take the account
        // out of the registry again. Change both together.
        account = web_account("9003_A1_u", std::make_shared<storages::api115::Cloud115Cipher>());
        ASSERT_TRUE(account);
        cloud_api_registry().insert(account, "/web115");
        // Made by hand instead of being listed. The test files get it as parent, because a rapid
        // upload without a parent entry fails before anything else.
        web_root = std::make_shared<Entry>(Entry::make(EntryAttr::make("0", "web115", FileType::Directory), *account));
    }
    void TearDown() override {
        // The registry is shared by the whole process, so an account left in it would still be
        // there for later tests.
        cloud_api_registry().remove("115", "9003");
        TransferFixture::TearDown();
    }

    // The source path is that of the entry's temporary file, so the entry should come from
    // written_file. The task is also put into the manager, as a queued upload would be.
    TransferTaskPtr task_for(const EntryPtr& entry, TaskStatus status) {
        UploadTask record;
        record.source = UploadSource{UploadSource::SourcePath, temp_file_of(entry).string()};
        record.parent_path = "/web115";
        record.name = entry->get_name();
        record.size = entry->get_size();
        auto task = std::make_shared<TransferTask>(ProcessInfo{77, std::nullopt}, TaskKind::Upload, record, entry,
                                                   status, 0);
        manager_->insert_transfer_task(task);
        return task;
    }

    std::shared_ptr<storages::api115::Cloud115API> account;
    EntryPtr web_root;
};

TEST_F(Uploads115, TheContentHashIsKeptAndTheUploadInfoStepRefuses) {
    struct Case {
        std::string content;
        std::string sha1;
    };
    // The second case is the SHA-1 of no bytes at all: an empty file is hashed like any other, not
    // skipped.
    for (const Case& c : {Case{"hello", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
                          Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}) {
        const EntryPtr entry = written_file("a.txt", c.content, web_root);
        const auto task = task_for(entry, TaskStatus::WaitingforPreprocessing);
        auto result = block_on(rapid_upload_115(entry, true, *task));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), CoreError::rapid_upload(RapidUploadFailure::Case::Server, kServerText));
        // The upload has failed, yet the hash stays on the entry, which shows that hashing ran
        // before the step that refuses.
        EXPECT_EQ(entry->get_hash(HashKind::Sha1), std::optional<std::string>(c.sha1));
    }
    EXPECT_EQ(kServerText,
              "can't get upload info Unsupported 115 has been removed, please use 115open instead. To maintain the "
              "original mounted path, first remove the current 115 folder, then add the 115open, and finally rename "
              "the 115open folder back to 115");
}

TEST_F(Uploads115, ChecksComeBeforeTheHash) {
    // Has no parent. It gives the same error with rapid upload allowed and not allowed, so the
    // parent is checked before the flag.
    const EntryPtr orphan = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("f9", "orphan.txt", FileType::RegularFile), *account));
    // The call needs some task; this one belongs to another file, and the checks here depend on
    // the entry passed in.
    const auto task = task_for(written_file("x.txt", "x", web_root), TaskStatus::WaitingforPreprocessing);
    for (bool allowed : {true, false}) {
        auto result = block_on(rapid_upload_115(orphan, allowed, *task));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  "NotFound 115 rapid upload " + orphan->get_path() + " failed, parent entry not found");
    }
    const EntryPtr encrypted = written_file("e.bin", "secret", web_root);
    auto refused = block_on(rapid_upload_115(encrypted, false, *task));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload, "rapid upload is disabled"));
    // No hash on the entry shows that a disabled rapid upload is refused before the file is read.
    EXPECT_TRUE(encrypted->get_hashes().empty());

    // A read error while hashing is that error, not the upload-info one.
    const EntryPtr lost = written_file("lost.txt", "gone soon", web_root);
    // The entry still exists but its content is gone, so the failure comes from reading. The test
    // asks only that it is not a RapidUpload error and leaves the exact kind open.
    std::filesystem::remove(temp_file_of(lost));
    auto failed = block_on(rapid_upload_115(lost, true, *task));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().kind(), ErrorKind::RapidUpload);
}

TEST_F(Uploads115, SavedObjectStorageState) {
    const std::string token = R"({"callback":{"callback":"a","callback_var":"b"},"bucket":"c","object":"d"})";
    // Two outcomes are told apart: a readable token ends in removal_error() without hashing, while
    // anything else goes on to the rapid upload and ends in its server error. A null uploadid, an
    // empty file_sha1 and an unknown key do not spoil a token; a missing bucket, a callback that
    // is text or a repeated key does.
    struct Case {
        std::string name;
        std::optional<std::string> saved;
        bool is_token;
    };
    const std::vector<Case> cases = {
        {"token", token, true},
        {"null id, empty sha1, extra key",
         R"({"callback":{"callback":"a","callback_var":"b"},"bucket":"c","object":"d","uploadid":null,"file_sha1":"","x":[1]})",
         true},
        {"no bucket", R"({"callback":{"callback":"a","callback_var":"b"},"object":"d"})", false},
        {"callback as text", R"({"callback":"a","bucket":"c","object":"d"})", false},
        {"object twice", R"({"callback":{"callback":"a","callback_var":"b"},"bucket":"c","object":"d","object":"e"})", false},
        {"trailing text", token + " x", false},
        {"empty", "", false},
        {"white space", "  ", false},
        {"one letter", "x", false},
        {"none", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.saved) {
            auto read = read_fast_token(*c.saved);
            EXPECT_EQ(read.has_value(), c.is_token);
            if (!read) {
                // The error quotes the saved text unchanged, also when it is empty or blank.
                EXPECT_EQ(read.error(), CoreError(ErrorKind::InvalidJsonString, *c.saved));
            }
        }
        const EntryPtr entry = written_file("s.txt", "state", web_root);
        if (c.saved) entry->set_optional_text(TextCell::UploadInfo, *c.saved);
        const auto task = task_for(entry, TaskStatus::Inqueue);
        // The log grows over all the cases, so the search below starts at the length it had here.
        // Otherwise a warning from an earlier case could be taken for one of this case.
        const auto before = logged_text().size();
        auto result = block_on(upload_115(entry, true, *task));
        ASSERT_FALSE(result);
        if (c.is_token) {
            EXPECT_EQ(result.error(), removal_error());
            // With a readable token the rapid upload is not tried, so no hash was computed.
            EXPECT_TRUE(entry->get_hashes().empty());
        } else {
            EXPECT_EQ(result.error(), CoreError::rapid_upload(RapidUploadFailure::Case::Server, kServerText));
        }
        const bool warned = logged_text().find("upload file " + entry->get_path() + " error in decoding upload_info_string " +
                                               c.saved.value_or(""), before) != std::string::npos;
        // A warning is expected only for text that was saved and could not be read. An entry with
        // nothing saved goes the same way without one.
        EXPECT_EQ(warned, c.saved.has_value() && !c.is_token);
        // The saved text is still on the entry afterwards: unreadable state is neither cleared nor
        // replaced.
        EXPECT_EQ(entry->get_upload_info_string(), c.saved);
    }
}

TEST_F(Uploads115, TheWebFormRefusesBySizeFirst) {
    struct Case {
        std::uint64_t size;
        CoreError error;
    };
    const CoreError too_large(ErrorKind::TooLarge, "upload file size cannot be larger than 5 GB");
    // The limit itself still passes the size check and then ends in removal_error(); one byte more
    // is refused as too large. Size 0 gets no special treatment.
    for (const Case& c : {Case{0, removal_error()}, Case{kWebFormUploadLimit, removal_error()},
                          Case{kWebFormUploadLimit + 1, too_large}}) {
        // No file is written for this entry, just a size set on it, so sizes in the gigabytes cost
        // nothing. The answer can therefore come from the size alone, without reading content.
        const auto entry = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("big", "big.bin", FileType::RegularFile), *account));
        entry->set_size(c.size);
        entry->set_parent(*web_root);
        // An encrypted file's saved state is never read.
        entry->set_optional_text(TextCell::UploadInfo, "x");
        auto result = block_on(upload_with_webapi(entry));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error) << c.size;
        // With false, upload_115 must end with the same error as the web form. Had it tried to
        // decode the saved "x", it would have ended in the server error, as the "one letter" case
        // does when the flag is true. The task comes from another, real file because this entry
        // has no temporary file behind it.
        auto through_upload = block_on(upload_115(entry, false, *task_for(written_file("t", "t", web_root), TaskStatus::Inqueue)));
        EXPECT_EQ(through_upload.error(), c.error) << c.size;
    }
}

TEST_F(Uploads115, TheQueueGivesUpOnAPlainFileInPreprocessing) {
    const EntryPtr entry = written_file("plain.txt", "plain", web_root);
    const auto task = task_for(entry, TaskStatus::WaitingforPreprocessing);
    // A single run is enough: the status goes from waiting straight to a fatal error, so the file
    // never reaches the queue for uploading.
    block_on(run_preprocess_job(*get_file_system(), task));
    EXPECT_EQ(task->get_task_status(), TaskStatus::fatal_error("Server error " + kServerText));
    // As with a direct call, the hash computed before the refusal stays on the entry.
    EXPECT_EQ(entry->get_hash(HashKind::Sha1), std::optional<std::string>("68c46e84d76d2e7e686e5158bf598909abd4e45b"));
}

TEST_F(Uploads115, AnEncryptedFileFailsFourTimesThenForGood) {
    const EntryPtr entry = written_file("enc.bin", "sealed", web_root);
    // The entry that shows it decrypted marks it as a file of an encrypted
    // folder.
    const Entry view = Entry::make(EntryAttr::make("v", "enc.txt", FileType::RegularFile), *storage_);
    // Set before preprocessing, which decides by it: this file is passed on to the queue unhashed,
    // where the plain one above ended in a fatal error.
    entry->set_decrypted_view(view);
    const auto task = task_for(entry, TaskStatus::WaitingforPreprocessing);
    block_on(run_preprocess_job(*get_file_system(), task));
    EXPECT_EQ(task->get_task_status(), TaskStatus(TaskStatus::Inqueue));
    EXPECT_TRUE(entry->get_hashes().empty());
    // Attempts 1 to 4 end in Error and the fifth in FatalError. The same task is used throughout
    // and its status is reset each time, so the number of failures must be remembered apart from
    // the status.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // A failed attempt leaves the task in Error, so it is put back in the queue by hand, as a
        // retry would find it.
        task->set_task_status(TaskStatus::Inqueue);
        block_on(run_upload_job(task));
        // Kind and message are compared separately because the message stays the same in all five
        // attempts and just the kind changes.
        EXPECT_EQ(task->get_task_status().kind, attempt < 5 ? TaskStatus::Error : TaskStatus::FatalError) << attempt;
        EXPECT_EQ(task->get_task_status().message, removal_error().display());
    }
}

}  // namespace
}  // namespace cloudapi::testing
