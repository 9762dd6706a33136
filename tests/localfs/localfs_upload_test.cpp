// Preparing an upload into a local folder: the partial file beside the
// final file and what an interrupted upload left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "storages/apilocalfile/upload_info.hpp"
#include "localfs_fixture.hpp"

namespace fs = std::filesystem;
using cloudapi::kit::ErrorKind;

namespace {

// Prepares one upload of a 10-byte file. The source lies in base_ beside the account root, and its
// entry belongs to the storage rooted at "/", so reading it does not depend on the account under
// test. The parent of the entry is the account root, which places the final file and its partial
// file there.
class LocalFsUpload : public LocalFsFixture {
protected:
    void SetUp() override {
        // Must come first: it clears base_ and creates the storage and the root entry used below.
        LocalFsFixture::SetUp();
        source_ = base_ / "source" / "movie.mkv";
        write_file(source_, "0123456789");
        // The uploaded entry reads its size from its own local file.
        entry_ = std::make_shared<cloudapi::vfs::entry::Entry>(cloudapi::vfs::entry::Entry::make(
            cloudapi::vfs::entry::EntryAttr::make(source_.string(), "movie.mkv",
                                      cloudapi::vfs::entry::FileType::RegularFile),
            *cloudapi::storages::get_local_fs_api()));
        entry_->set_parent(*root_entry_);
        final_ = root_ / "movie.mkv";
        partial_ = root_ / "movie.mkv.qlmrtmp";
    }

    // Prepares and expects the normal outcome: the copy must run.
    void expect_copy_needed() {
        // An error is the usual result: CantRapidUpload means that nothing could be finished
        // without copying, so the caller has to send the bytes. By then the preparation has
        // registered a handle under the final path and written both paths into the entry's upload
        // information.
        auto prepared = run(storage_->prepare_partial_upload(entry_));
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(),
                  cloudapi::kit::CoreError::rapid_upload(
                      cloudapi::kit::RapidUploadFailure::Case::CantRapidUpload,
                      "localfile: rapid upload " + entry_->get_path() + " not found"))
            << prepared.error().display();
        EXPECT_NE(storage_->upload_handle(final_.string()), nullptr);
        auto info = entry_->get_upload_info_string();
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, "{\"file_path\":\"" + final_.string() + "\",\"temp_file_path\":\"" +
                             partial_.string() + "\"}");
        // The id changes to the final path only once the file is in place.
        EXPECT_EQ(entry_->get_id(), source_.string());
    }

    fs::path source_;
    fs::path final_;
    fs::path partial_;
    std::shared_ptr<cloudapi::vfs::entry::Entry> entry_;
};

TEST_F(LocalFsUpload, AFreshUploadStartsAnEmptyPartialFile) {
    expect_copy_needed();
    ASSERT_TRUE(fs::exists(partial_));
    EXPECT_EQ(fs::file_size(partial_), 0u);
    EXPECT_FALSE(fs::exists(final_));
}

TEST_F(LocalFsUpload, AShorterPartialFileIsKeptForResuming) {
    // 4 bytes that match the start of the 10-byte source, so the copy can go on at offset 4.
    write_file(partial_, "0123");
    expect_copy_needed();
    EXPECT_EQ(read_file(partial_), "0123");
}

TEST_F(LocalFsUpload, ALongerPartialFileIsStartedAgain) {
    // 13 bytes cannot be the start of a 10-byte source although the first 10 match, so the file is
    // emptied and not cut to length.
    write_file(partial_, "0123456789abc");
    expect_copy_needed();
    EXPECT_EQ(fs::file_size(partial_), 0u);
}

TEST_F(LocalFsUpload, ACompletePartialFileBecomesTheFinalFile) {
    // The first call leaves the handle and the upload information. The partial file is then filled
    // from outside, as if the copy had ended just before the rename.
    expect_copy_needed();
    write_file(partial_, "0123456789");
    write_file(final_, "an older file");
    // Finds 10 of 10 matching bytes, so it succeeds without a copy: the partial file replaces the
    // older final file, the id moves and the handle is dropped.
    ASSERT_TRUE(run(storage_->prepare_partial_upload(entry_)));
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_EQ(read_file(final_), "0123456789");
    EXPECT_EQ(entry_->get_id(), final_.string());
    EXPECT_EQ(storage_->upload_handle(final_.string()), nullptr);
}

TEST_F(LocalFsUpload, AShorterPartialFileOfOtherBytesIsStartedAgain) {
    // The length, 4 of 10, would allow resuming, but only the first byte matches the source. The
    // content has to be compared, not just the size.
    write_file(partial_, "0xyz");
    expect_copy_needed();
    EXPECT_EQ(fs::file_size(partial_), 0u);
}

TEST_F(LocalFsUpload, APartialFileOfTheRightSizeButOtherBytesIsNeverPutInPlace) {
    // Exactly as long as the source. A check of the size alone would rename these bytes into place
    // as a finished upload.
    write_file(partial_, "9876543210");
    expect_copy_needed();
    EXPECT_FALSE(fs::exists(final_));
    EXPECT_EQ(fs::file_size(partial_), 0u);
}

TEST_F(LocalFsUpload, EntriesWithoutParentOrWithUnsafeNamesAreRefused) {
    auto orphan = std::make_shared<cloudapi::vfs::entry::Entry>(cloudapi::vfs::entry::Entry::make(
        cloudapi::vfs::entry::EntryAttr::make(source_.string(), "orphan", cloudapi::vfs::entry::FileType::RegularFile),
        *storage_));
    // Without a parent there is no target folder, so this fails before any path is built.
    auto refused = run(storage_->prepare_partial_upload(orphan));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cloudapi::kit::CoreError(ErrorKind::NotFound,
                                                   "localfile: rapid upload / parent not found"));

    // The parent is still set here, so it is the name alone that causes the refusal.
    entry_->set_name("..");
    auto unsafe = run(storage_->prepare_partial_upload(entry_));
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(fs::exists(base_ / "..qlmrtmp"));
}

// Records the progress an upload reports.
struct ProgressLog {
    std::vector<std::uint64_t> stored;
    cloudapi::storages::LocalFsAPI::UploadProgress callback() {
        // The callback keeps a pointer to this log, so the log must outlive the upload. A
        // temporary log is enough where run() ends within the same statement.
        return [this](std::uint64_t n) -> cloudapi::kit::Task<cloudapi::kit::VoidResult> {
            stored.push_back(n);
            co_return cloudapi::kit::VoidResult{};
        };
    }
};

TEST_F(LocalFsUpload, CopiesInChunksAndRenamesWhenComplete) {
    // One full chunk of 16 MiB and 5 bytes more, which forces a second, short chunk. The marked
    // first and last bytes would reveal chunks written in the wrong place.
    std::string big(16 * 1024 * 1024 + 5, 'x');
    big[0] = 'a';
    big[big.size() - 1] = 'z';
    write_file(source_, big);
    ProgressLog log;
    // Called without a preparation by the test, so the upload has to set up its own partial file.
    auto uploaded = run(storage_->upload_to_partial(entry_, 0, log.callback()));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // Progress is the total stored so far, not the size of the chunk: 16777216, then 16777221.
    EXPECT_EQ(log.stored, (std::vector<std::uint64_t>{16 * 1024 * 1024, big.size()}));
    EXPECT_EQ(read_file(final_), big);
    EXPECT_FALSE(fs::exists(partial_));
    EXPECT_EQ(entry_->get_id(), final_.string());
    EXPECT_EQ(storage_->upload_handle(final_.string()), nullptr);
}

TEST_F(LocalFsUpload, AnEmptyFileIsRenamedAtOnce) {
    write_file(source_, "");
    ProgressLog log;
    ASSERT_TRUE(run(storage_->upload_to_partial(entry_, 0, log.callback())));
    // With no bytes there is no chunk and no progress call, so the rename must not depend on one.
    EXPECT_TRUE(log.stored.empty());
    EXPECT_TRUE(fs::exists(final_));
    EXPECT_EQ(fs::file_size(final_), 0u);
    EXPECT_FALSE(fs::exists(partial_));
}

TEST_F(LocalFsUpload, ResumesAtThePartialFileAfterARestart) {
    expect_copy_needed();
    // Stands for a copy that stopped after 4 bytes; the entry still carries its upload
    // information.
    write_file(partial_, "0123");
    // A new storage object over the same folder: its upload table is empty.
    auto restarted = std::make_shared<cloudapi::storages::LocalFsAPI>(root_.string());
    // Entries find their storage through the registry, so the new object has to be registered too.
    cloudapi::vfs::provider::cloud_api_registry().insert(restarted, "/acct");
    ProgressLog log;
    auto uploaded = run(restarted->upload_to_partial(entry_, 0, log.callback()));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // The total counts from the start of the file: 4 bytes kept and 6 added are reported as 10,
    // not as 6.
    EXPECT_EQ(log.stored, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(read_file(final_), "0123456789");
}

// An upload is interrupted; the file is written again before the next start,
// which must upload the new bytes, not the old partial file (as long as the
// new content) or the old bytes with the new ones appended behind them.
TEST_F(LocalFsUpload, AFileRewrittenAfterAnInterruptedUploadIsUploadedAfresh) {
    struct Case {
        std::string first;
        std::string second;
    };
    // The new content is as long as the old, longer (16 bytes) and shorter (5 bytes), because each
    // length leads to a different decision about the 10 old bytes.
    for (const Case& c : {Case{"0123456789", "abcdefghij"}, Case{"0123456789", "ABCDEFGHIJKLMNOP"},
                          Case{"0123456789", "01234"}}) {
        SCOPED_TRACE(c.second);
        // The round before left a final file and moved the entry's id to it. Files, id and upload
        // information are all put back, or this round would read the wrong source.
        fs::remove(final_);
        fs::remove(partial_);
        entry_->set_id(source_.string());
        entry_->clear_optional_text(cloudapi::vfs::entry::TextCell::UploadInfo);
        write_file(source_, c.first);
        auto interrupt = [](std::uint64_t) -> cloudapi::kit::Task<cloudapi::kit::VoidResult> {
            co_return std::unexpected(cloudapi::kit::CoreError::upload(
                cloudapi::kit::UploadFailure::Case::Recoverable, "connection lost"));
        };
        // The callback fails at its first report, when all 10 bytes are stored but not yet
        // renamed, so a full-length partial file stays behind.
        ASSERT_FALSE(run(storage_->upload_to_partial(entry_, 0, interrupt)));
        ASSERT_EQ(read_file(partial_), c.first);

        write_file(source_, c.second);
        // The next start: a new storage object over the same folder.
        auto restarted = std::make_shared<cloudapi::storages::LocalFsAPI>(root_.string());
        cloudapi::vfs::provider::cloud_api_registry().insert(restarted, "/acct");
        auto uploaded = run(restarted->upload_to_partial(entry_, 0, ProgressLog{}.callback()));
        ASSERT_TRUE(uploaded) << uploaded.error().display();
        // Resuming by length alone would give "0123456789KLMNOP" in the second case.
        EXPECT_EQ(read_file(final_), c.second);
        EXPECT_FALSE(fs::exists(partial_));
    }
}

TEST_F(LocalFsUpload, ASourceThatEndsEarlyIsNotPassedOffAsComplete) {
    // An entry that claims 100 bytes but holds 40.
    auto short_entry = std::make_shared<cloudapi::vfs::entry::Entry>(cloudapi::vfs::entry::Entry::make(
        cloudapi::vfs::entry::EntryAttr::make("short-id", "short.bin", cloudapi::vfs::entry::FileType::RegularFile),
        *cloudapi::vfs::provider::get_base_fs_api()));
    short_entry->set_size(100);
    std::vector<std::uint8_t> forty(40, 7);
    // The entry carries its bytes itself, so its id need not be a path. The size set above is a
    // separate value, which lets the two disagree.
    short_entry->set_inline_content(forty);
    short_entry->set_parent(*root_entry_);
    ProgressLog log;
    auto uploaded = run(storage_->upload_to_partial(short_entry, 0, log.callback()));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), ErrorKind::UploadError);
    EXPECT_FALSE(fs::exists(root_ / "short.bin"));
    // What did arrive is kept under the partial name and its handle stays registered, but 40 of
    // 100 bytes must never appear under the final name.
    EXPECT_EQ(fs::file_size(root_ / "short.bin.qlmrtmp"), 40u);
    EXPECT_NE(storage_->upload_handle((root_ / "short.bin").string()), nullptr);
    EXPECT_EQ(log.stored, (std::vector<std::uint64_t>{40}));
}

TEST_F(LocalFsUpload, AProgressErrorStopsTheUpload) {
    auto refuse = [](std::uint64_t) -> cloudapi::kit::Task<cloudapi::kit::VoidResult> {
        co_return std::unexpected(cloudapi::kit::CoreError::upload(
            cloudapi::kit::UploadFailure::Case::Fatal, "cancelled"));
    };
    // All 10 bytes fit into one chunk, so the copy is complete when the callback refuses. That no
    // final file exists shows that progress is reported before the rename, and that an error there
    // prevents it.
    auto uploaded = run(storage_->upload_to_partial(entry_, 0, refuse));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), ErrorKind::UploadError);
    EXPECT_FALSE(fs::exists(final_));
    EXPECT_TRUE(fs::exists(partial_));
}

TEST_F(LocalFsUpload, UploadInformationOutsideTheFolderIsRefused) {
    expect_copy_needed();
    // Upload information is plain text on the entry and can name any path, so its paths are
    // checked again when it is used. Only the partial path is changed here; the final path is
    // still the right one.
    entry_->set_optional_text(
        cloudapi::vfs::entry::TextCell::UploadInfo,
        cloudapi::storages::apilocalfile::upload_info_to_json({final_.string(), (base_ / "stolen").string()}));
    // Holds the same bytes as the source, so it would count as a finished partial file and be
    // moved into the account if its path were accepted.
    write_file(base_ / "stolen", "0123456789");
    auto uploaded = run(storage_->upload_to_partial(entry_, 0, ProgressLog{}.callback()));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(fs::exists(base_ / "stolen"));
    EXPECT_FALSE(fs::exists(final_));
}

TEST(UploadInfoText, ReadsBackAndRefusesOtherText) {
    cloudapi::storages::apilocalfile::UploadInfo info{"/a/b", "/a/b.qlmrtmp"};
    auto text = cloudapi::storages::apilocalfile::upload_info_to_json(info);
    EXPECT_EQ(text, "{\"file_path\":\"/a/b\",\"temp_file_path\":\"/a/b.qlmrtmp\"}");
    // Compares the result with the plain value, which also requires that parsing succeeded.
    EXPECT_EQ(cloudapi::storages::apilocalfile::upload_info_from_json(text), info);
    // In order: no text, an array instead of an object, a missing field, a number where text is
    // needed, and a field given twice. The last is refused and not settled by taking one of the
    // values.
    for (const char* bad : {"", "[]", "{\"file_path\":\"/a\"}", "{\"file_path\":1,\"temp_file_path\":\"x\"}",
                            "{\"file_path\":\"a\",\"file_path\":\"b\",\"temp_file_path\":\"c\"}"}) {
        auto parsed = cloudapi::storages::apilocalfile::upload_info_from_json(bad);
        ASSERT_FALSE(parsed) << bad;
        // The error message is the rejected text itself.
        EXPECT_EQ(parsed.error(), cloudapi::kit::CoreError(ErrorKind::InvalidJsonString, bad));
    }
}

}  // namespace
