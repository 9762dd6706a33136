// 123pan uploads against the fake platform: rapid upload by MD5, slices to
// presigned addresses, resumed sessions, refused slices, dropped sessions
// and completion in the background.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api123/records.hpp"
#include "api123_test_support.hpp"
#include "http_client/http_client.hpp"
#include "support/queued_upload.hpp"
#include "http_client/throttled_put.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::get_http_client;
using cloudapi::http_client::send_throttled_put;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::UploadFailure;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::kit::clock;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::TextCell;

namespace {

using namespace std::chrono_literals;

// The fixture sets a slice size of 64 KiB on the fake platform, so a few hundred kilobytes are
// enough for uploads of several slices. The state of a running upload is kept as text on the file
// entry, which is how one call can leave a session for the next.
class Upload123Test : public ::testing::Test {
protected:
    Upload123Test() { pan_.set_slice_size(kSlice); }

    static constexpr std::uint64_t kSlice = 64 * 1024;

    Fake123pan pan_;
    Registered123 account_{pan_};
    storages::api123::Cloud123API& api_ = account_.api();
    EntryPtr root_ = account_.folder("0", "");

    // Runs the whole upload to its end on the calling thread. The caller keeps the task alive, as
    // it is passed by reference.
    VoidResult upload(const EntryPtr& file, TransferTask& task) { return block_on(api_.upload(file, 0, true, task)); }

    // Reads the session kept on the entry. A missing text and an unreadable one both give nullopt,
    // so tests that must prove the text is gone ask the entry directly.
    std::optional<storages::api123::FileUploadToken> session_of(const EntryPtr& file) {
        const auto text = file->get_upload_info_string();
        if (!text) return std::nullopt;
        auto token = storages::api123::read_file_upload_token(*text);
        if (!token) return std::nullopt;
        return *token;
    }
};

// The content is already stored under another name. The create request names the digest and size,
// and the platform answers with a finished file, so no slice is sent.
TEST_F(Upload123Test, KnownContentIsTakenByItsDigest) {
    pan_.add_file(0, "original.bin", "same bytes");
    auto file = account_.written_file(root_, "copy.bin", "same bytes");
    auto task = upload_task_of(file);
    ASSERT_TRUE(upload(file, *task));
    const auto stored = pan_.find(0, "copy.bin");
    ASSERT_TRUE(stored);
    // The local entry takes over the id of the stored file, and later operations on it reach the
    // right file.
    EXPECT_EQ(file->get_id(), std::to_string(stored->id));
    const auto create = pan_.server().requests("POST", "/upload/v1/file/create").at(0);
    // "same bytes" is 10 bytes long. The raw body is compared, so the order of the fields and the
    // unquoted numbers are part of the check.
    EXPECT_EQ(create.body, R"({"parentFileID":0,"filename":"copy.bin","etag":")" + fake_md5_hex("same bytes") +
                               R"(","size":10})");
    EXPECT_TRUE(pan_.put_slices().empty());
    EXPECT_FALSE(file->get_upload_info_string());
}

// A rapid upload alone does not fall back to sending slices. For unknown content it reports
// failure, but the create request has opened a session, and that stays on the entry for a full
// upload to continue.
TEST_F(Upload123Test, RapidUploadOfNewContentLeavesTheSession) {
    auto file = account_.written_file(root_, "new.bin", "fresh");
    auto task = upload_task_of(file);
    auto rapid = block_on(api_.rapid_upload(file, true, *task));
    ASSERT_FALSE(rapid);
    EXPECT_EQ(rapid.error().kind(), ErrorKind::RapidUpload);
    EXPECT_EQ(std::get<RapidUploadFailure>(rapid.error().payload()),
              (RapidUploadFailure{RapidUploadFailure::Case::CantRapidUpload,
                                  "can't rapid upload " + file->get_path() + " for now"}));
    const auto session = session_of(file);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->slice_size, kSlice);
    // The session is known to the platform too, so the id kept on the entry really can be resumed.
    EXPECT_TRUE(pan_.sessions().contains(session->preupload_id));
}

TEST_F(Upload123Test, SlicesGoInOrderWithTheirLengths) {
    // Two and a half slices: 65536 + 65536 + 32768 = 163840 bytes. The last slice must be sent at
    // its true length, without padding.
    const std::string content = varied_content(2 * kSlice + kSlice / 2);
    auto file = account_.written_file(root_, "three slices.bin", content);
    auto task = upload_task_of(file);
    auto uploaded = upload(file, *task);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 3}));
    const auto stored = pan_.find(0, "three slices.bin");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->content == content);
    EXPECT_EQ(file->get_id(), std::to_string(stored->id));
    // The finished session is forgotten.
    EXPECT_FALSE(file->get_upload_info_string());
    // This test opens one session, so the first in the map is the one just used. The platform
    // still holds its slices after completion.
    const auto session = pan_.sessions().begin()->second;
    // Slices are numbered from 1, so number 3 is the short last one.
    EXPECT_EQ(session.slices.at(3).size(), kSlice / 2);
    for (const auto& request : pan_.server().requests()) {
        // A presigned address carries its own permission in the address, so the account's token
        // has no place in these requests.
        if (request.path.starts_with("/presigned/")) {
            EXPECT_FALSE(request.header("Authorization")) << "slices carry no bearer token";
        }
    }
    const auto urls = pan_.server().requests("POST", "/upload/v1/file/get_upload_url");
    // An address is requested for each slice, three in all, and the third request names slice 3.
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[2].body, R"({"preuploadID":"pre-1","sliceNo":3})");
}

// A file of no bytes has no slice to send, but it must still be completed, or it would not appear
// on the platform.
TEST_F(Upload123Test, EmptyFilesGoStraightToCompletion) {
    auto file = account_.written_file(root_, "empty", "");
    auto task = upload_task_of(file);
    ASSERT_TRUE(upload(file, *task));
    EXPECT_TRUE(pan_.put_slices().empty());
    EXPECT_TRUE(pan_.find(0, "empty"));
}

// Slices may be missing in the middle and not just at the end, so a resumed upload has to ask
// which ones arrived. Continuing after the highest number would leave out 3 and 4.
TEST_F(Upload123Test, AResumedSessionSendsEverySliceItDoesNotHold) {
    const std::string content = varied_content(6 * kSlice, 3);
    auto file = account_.written_file(root_, "resumed.bin", content);
    auto task = upload_task_of(file);
    // The failed rapid upload is used on purpose: it opens a session without sending any slice.
    ASSERT_FALSE(block_on(api_.rapid_upload(file, true, *task)));
    const auto session = session_of(file);
    ASSERT_TRUE(session);
    // Slices 1, 2 and 5 arrived in an earlier run.
    for (const std::uint64_t n : {1, 2, 5}) {
        // Sends slices straight to the session, past the upload code. Slice n starts at (n - 1) *
        // kSlice, so slice 5 starts at byte 262144.
        auto put = block_on(send_throttled_put(get_http_client(false, false),
                                               pan_.server().url("/presigned/" + session->preupload_id + "/" +
                                                                 std::to_string(n)),
                                               {}, content.substr((n - 1) * kSlice, kSlice)));
        ASSERT_TRUE(put);
    }
    ASSERT_TRUE(upload(file, *task));
    // The first three numbers are the puts made by the test itself. The upload adds 3, 4 and 6 and
    // skips 5.
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 5, 3, 4, 6}));
    EXPECT_TRUE(pan_.find(0, "resumed.bin")->content == content);
    // The one create request came from the rapid upload, so the second call worked in the same
    // session.
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/create").size(), 1u);
}

TEST_F(Upload123Test, AnUnreadableSessionIsReplacedByANewOne) {
    auto file = account_.written_file(root_, "r.bin", "abc");
    // The text is no valid session record. It must be treated like a missing one and not fail the
    // upload.
    file->set_optional_text(TextCell::UploadInfo, "{broken");
    auto task = upload_task_of(file);
    ASSERT_TRUE(upload(file, *task));
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/create").size(), 1u);
}

// Covers both sides of the limit on attempts: a slice that succeeds on its third try, and one that
// is refused three times and ends the upload.
TEST_F(Upload123Test, RefusedSlicesAreRetriedOnTheSameAddress) {
    const std::string content = varied_content(2 * kSlice, 5);
    auto file = account_.written_file(root_, "retried.bin", content);
    auto task = upload_task_of(file);
    // Answers are used up in order: slice 1 gets 200, slice 2 gets 403 and then 500. The next put
    // is not scripted and is accepted.
    pan_.script_puts({200, 403, 500});
    ASSERT_TRUE(upload(file, *task));
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 2, 2}));
    // Four puts used two addresses, so the retries of slice 2 did not ask for a new one.
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/get_upload_url").size(), 2u);
    EXPECT_TRUE(pan_.find(0, "retried.bin")->content == content);

    auto second = account_.written_file(root_, "refused.bin", varied_content(2 * kSlice, 6));
    auto second_task = upload_task_of(second);
    pan_.script_puts({200, 403, 403, 403});
    auto refused = upload(second, *second_task);
    ASSERT_FALSE(refused);
    // The error keeps the kind that belongs to the 403, while its message adds the number of the
    // slice that failed.
    EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(refused.error().message(), "uploading part 2 error " + CoreError::http(403, "refused").display());
    // The session stays for a later run.
    EXPECT_TRUE(session_of(second));
}

TEST_F(Upload123Test, AnInterruptedUploadResumesFromItsQueuedSession) {
    // Four full slices and 3 bytes, which makes five slices.
    const std::string content = varied_content(4 * kSlice + 3, 12);
    auto file = account_.written_file(root_, "interrupted.bin", content);
    // The queue keeps the session in the task's stored record.
    auto task = queue_upload("/pan/interrupted.bin", file);
    task->set_task_status(TaskStatus::Transfer);
    // Slices 1 and 2 arrive, and slice 3 uses up its three attempts, so the first run ends there.
    pan_.script_puts({200, 200, 403, 403, 403});
    auto first = upload(file, *task);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::PermissionDenied);
    const auto recorded = task->get_kind_and_record().second.upload_info_string;
    ASSERT_TRUE(recorded);
    // The task's record and the entry must hold the same session text, because after a restart the
    // record is what remains.
    EXPECT_EQ(*recorded, file->get_upload_info_string());

    // A later run (the entry rebuilt from the record after a restart) asks
    // which slices arrived and sends the rest of the same session.
    auto rebuilt = account_.written_file(root_, "interrupted.bin", content);
    // Stands in for the restart: the new entry has the same name and content, and the session
    // reaches it through the recorded text alone.
    rebuilt->set_optional_text(TextCell::UploadInfo, *recorded);
    auto again = upload_task_of(rebuilt);
    ASSERT_TRUE(upload(rebuilt, *again));
    // 1, 2, 3, 3, 3 belong to the first run and 3, 4, 5 to the second. The slices that had arrived
    // are not sent again.
    EXPECT_EQ(pan_.put_slices(), (std::vector<std::uint64_t>{1, 2, 3, 3, 3, 3, 4, 5}));
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/create").size(), 1u);
    EXPECT_TRUE(pan_.find(0, "interrupted.bin")->content == content);
    // The task was put into the shared queue, so it is taken out again and does not stay there for
    // the tests that follow.
    transfer_queue().remove_transfer_task(file->get_id(), false);
}

// The code returned on completion decides whether the session is worth keeping. 20000 and 20001
// clear it, so the next run starts anew; 20002 leaves it on the entry. The upload fails with the
// same kind of error in all three cases.
TEST_F(Upload123Test, DroppedSessionsAreCleared) {
    struct Case {
        int code;
        bool cleared;
    };
    for (const Case c : {Case{20000, true}, Case{20001, true}, Case{20002, false}}) {
        // The code also goes into the file name and the content, so the three cases do not share a
        // file.
        auto file = account_.written_file(root_, "drop" + std::to_string(c.code), varied_content(100, c.code));
        auto task = upload_task_of(file);
        pan_.script("/upload/v1/file/upload_complete", {c.code});
        auto done = upload(file, *task);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), ErrorKind::UploadError);
        EXPECT_TRUE(done.error().display().find("upload_complete error: ") != std::string::npos);
        EXPECT_EQ(session_of(file).has_value(), !c.cleared) << c.code;
    }
}

TEST_F(Upload123Test, ZeroSliceSizeFails) {
    // Replaces the fixture's slice size. A file cannot be cut into slices of 0 bytes, so the
    // upload must end with a fatal failure, which a new attempt would not cure.
    pan_.set_slice_size(0);
    auto file = account_.written_file(root_, "z.bin", "zz");
    auto task = upload_task_of(file);
    auto done = upload(file, *task);
    ASSERT_FALSE(done);
    EXPECT_EQ(std::get<UploadFailure>(done.error().payload()).kind, UploadFailure::Case::Fatal);
}

// The platform finishes the file in the background, and the upload asks for the result until it is
// there. The manual clock lets the waits pass without real time.
TEST_F(Upload123Test, BackgroundCompletionIsPolledEverySecond) {
    ManualClock clock;
    ScopedClock scoped(clock);
    pan_.set_async_completion(3);
    auto file = account_.written_file(root_, "async.bin", varied_content(kSlice + 1, 9));
    auto task = upload_task_of(file);
    // run_advancing drives the upload and moves the manual clock along. Plain block_on would leave
    // the clock standing still while the upload waits for it.
    auto done = run_advancing(clock, api_.upload(file, 0, true, *task));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(pan_.server().requests("POST", "/upload/v1/file/upload_async_result").size(), 3u);
    // The id comes from the finished background job, so it must be set on the entry just as after
    // a direct completion.
    EXPECT_EQ(file->get_id(), std::to_string(pan_.find(0, "async.bin")->id));
}

TEST_F(Upload123Test, PollingGivesUpAfterTenMinutesKeepingTheSession) {
    ManualClock clock;
    ScopedClock scoped(clock);
    // So many polls are not reached within ten minutes, so the time limit is what ends the upload.
    pan_.set_async_completion(1000000);
    auto file = account_.written_file(root_, "slow.bin", "slow");
    auto task = upload_task_of(file);
    const auto started = clock.now();
    auto done = run_advancing(clock, api_.upload(file, 0, true, *task));
    ASSERT_FALSE(done);
    EXPECT_EQ(std::get<UploadFailure>(done.error().payload()).kind, UploadFailure::Case::Recoverable);
    // The time is measured on the manual clock. The upper bound shows that the upload stops soon
    // after the limit.
    EXPECT_GE(clock.now() - started, 10min);
    EXPECT_LT(clock.now() - started, 11min);
    // Giving up counts as recoverable: the platform may still finish, so the session stays for a
    // later run.
    EXPECT_TRUE(session_of(file));
}

}  // namespace
}  // namespace cloudapi::testing
