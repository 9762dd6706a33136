// Writing into entries: the first write attaches a temporary file with a
// shadow, filled ranges merge and shrink, writes by handle mark the entry
// modified, and overlapping first writes make one temporary file.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "storages/apilocalfile.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "entry_test_support.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/queued_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::main_runtime;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::LocalTmpFile;
using cloudapi::vfs::OpenFile;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::kAppendOffset;
using cloudapi::vfs::entry::read_file_range;
using cloudapi::vfs::fs::truncate_by_fh;
using cloudapi::vfs::fs::write_by_fh;

namespace {

using testing::bytes_of;
using testing::EntryTest;
using testing::run;
using testing::text_of;

// Runs the entry write paths against a fake cloud account and checks what each write leaves on the
// entry: its local file, filled ranges, size, modified flag and hashes. A test gets its entry from
// cloud_file, then writes either through the write helper, which hands the entry straight to
// entry_write and waits for the result, or by handle through fh_table. GoogleTest builds a new
// fixture for each test, so tests share no handle number, but the handle table, transfer queue and
// system settings outlive a test and have to be put back by the one that changes them.
class Writes : public EntryTest {
protected:
    EntryPtr cloud_file(const std::string& name, const std::string& content) {
        fake->add_file(fake->root_id(), name, content);
        // The file was added on the fake's side, so /acc is listed before the entry is looked up
        // by path. EXPECT is used because ASSERT cannot return from a function that yields a
        // value.
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        return find("/acc/" + name);
    }

    Result<std::uint64_t> write(const Entry& entry, std::uint64_t offset, std::string_view data) {
        return run(entry_write(entry, fh, bytes_of(data), offset));
    }

    const std::uint64_t fh = fh_table().next_fh();
};

TEST_F(Writes, TheFirstWriteAttachesATemporaryFileThatShadowsTheCloudFile) {
    const EntryPtr file = cloud_file("report.txt", std::string(100, 'c'));
    const std::string id = file->get_id();
    ASSERT_TRUE(write(*file, 10, "hello"));
    const auto local = file->get_local_entry();
    ASSERT_TRUE(local);
    ASSERT_TRUE(local->has_shadow());
    EXPECT_TRUE(local->shadow()->shares_state_with(*file));
    // Ranges include both ends: five bytes at offset 10 fill 10 to 14.
    EXPECT_EQ(local->filled_ranges(), (FilledRanges{{10, 14}}));
    EXPECT_EQ(file->get_size(), 100u);
    EXPECT_EQ(file->get_download_size(), 100u);
    EXPECT_EQ(file->get_shadow_id(), id);
    EXPECT_TRUE(std::regex_match(*file->get_stored_name_cell(),
                                 std::regex(R"(/acc/[0-9a-f-]{36}\.txt)")))
        << *file->get_stored_name_cell();
    // This write starts right after byte 14, so the two ranges join into one, and the temporary
    // file from the first write is reused.
    ASSERT_TRUE(write(*file, 15, "world"));
    EXPECT_EQ(local->filled_ranges(), (FilledRanges{{10, 19}}));
    EXPECT_EQ(file->get_local_entry(), local);

    // The append offset resolves to the current size, 100, so the two bytes land at 100 and 101.
    // Bytes 20 to 99 are still unfilled, which keeps the ranges apart.
    ASSERT_TRUE(write(*file, kAppendOffset, "!!"));
    EXPECT_EQ(file->get_size(), 102u);
    EXPECT_EQ(local->filled_ranges(), (FilledRanges{{10, 19}, {100, 101}}));
    // An empty write past the end reports 0 bytes written yet grows the file to 200.
    auto zero = write(*file, 200, "");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
    EXPECT_EQ(file->get_size(), 200u);
    // entry_write by itself leaves the modified flag alone; write_by_fh is what sets it, as the
    // last test checks.
    EXPECT_FALSE(file->is_modified());
}

TEST_F(Writes, AFileOfTheLocalFolderStorageIsWrittenInPlace) {
    const auto folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "entry-local";
    std::filesystem::create_directories(folder);
    const auto storage = std::make_shared<storages::LocalFsAPI>(folder.string());
    // The stream below is a temporary, so it is flushed and closed before the entry is made and
    // written.
    const auto path = (folder / "plain.txt").string();
    { std::ofstream(path) << "0123456789"; }
    const EntryPtr file = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(path, "plain.txt", FileType::RegularFile), *storage));
    testing::ScopedRegistration registered(storage, "/local");
    ASSERT_TRUE(write(*file, 3, "abc"));
    // No temporary file is attached: bytes 3 to 5 change in the file on disk itself.
    EXPECT_FALSE(file->get_local_entry());
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "012abc6789");
}

TEST_F(Writes, FilledRangesMergeShrinkAndSplitWindows) {
    // Writes are pairs of first and last byte, while truncate is a new size, so cutting at 15
    // keeps bytes 0 to 14: {12, 30} becomes {12, 14} and {40, 50} disappears.
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
        std::optional<std::uint64_t> truncate;
        FilledRanges expected;
    };
    const std::vector<Case> cases{
        {"touching", {{10, 14}, {15, 19}}, std::nullopt, {{10, 19}}},
        {"bridge", {{0, 9}, {20, 29}, {5, 24}}, std::nullopt, {{0, 29}}},
        {"inside", {{0, 29}, {5, 9}}, std::nullopt, {{0, 29}}},
        {"covering", {{5, 6}, {8, 9}, {12, 13}, {0, 20}}, std::nullopt, {{0, 20}}},
        {"before and apart", {{10, 19}, {0, 3}}, std::nullopt, {{0, 3}, {10, 19}}},
        {"cut", {{0, 9}, {12, 30}, {40, 50}}, 15, {{0, 9}, {12, 14}}},
        {"cut to nothing", {{0, 9}, {12, 30}}, 0, {}},
    };
    const EntryPtr shadow = cloud_file("ranges.txt", "x");
    for (const auto& c : cases) {
        LocalTmpFile file(shadow, {}, *shadow);
        for (const auto& [s, e] : c.writes) file.add_filled_range(s, e);
        if (c.truncate) file.truncate_filled_ranges(*c.truncate);
        EXPECT_EQ(file.filled_ranges(), c.expected) << c.name;
    }
    // The window is inclusive too, so 0 to 40 ends in a missing range of one byte, {40, 40}.
    LocalTmpFile file(shadow, {{10, 19}, {30, 39}}, *shadow);
    EXPECT_EQ(file.filled_and_missing(0, 40),
              (std::pair(FilledRanges{{10, 19}, {30, 39}}, FilledRanges{{0, 9}, {20, 29}, {40, 40}})));
    // Filled ranges are clipped to the window: {10, 19} is reported from 12 and {30, 39} up to 35.
    EXPECT_EQ(file.filled_and_missing(12, 35),
              (std::pair(FilledRanges{{12, 19}, {30, 35}}, FilledRanges{{20, 29}})));
    // An end just before the start is an empty window and gives two empty lists.
    EXPECT_EQ(file.filled_and_missing(10, 9), (std::pair(FilledRanges{}, FilledRanges{})));
}

TEST_F(Writes, OverlappingFirstWritesMakeOneTemporaryFile) {
    const EntryPtr file = cloud_file("race.txt", std::string(64, '.'));
    // Counted beforehand so that the check measures growth, whatever files already exist.
    const auto before = testing::temp_files().size();
    // The pieces are complete before the first write is spawned, so the vector cannot move its
    // elements while writes are running.
    std::vector<testing::Bytes> pieces;
    for (int i = 0; i < 8; ++i) pieces.push_back(bytes_of(std::string(4, static_cast<char>('a' + i))));
    std::vector<std::future<Result<std::uint64_t>>> writes;
    // Every write is spawned before any result is awaited, which lets them overlap. Piece i covers
    // four bytes from 8 * i, so piece 2 puts "cccc" at 16 to 19 and leaves 20 to 23 to the cloud
    // content.
    for (int i = 0; i < 8; ++i) {
        writes.push_back(boost::asio::co_spawn(main_runtime().executor(),
                                               entry_write(*file, fh, pieces[i], 8 * i),
                                               boost::asio::use_future));
    }
    for (auto& w : writes) ASSERT_TRUE(w.get());
    EXPECT_EQ(testing::temp_files().size(), before + 1);
    auto content = run(read_file_range(*file, 0, 64));
    ASSERT_TRUE(content) << content.error().display();
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += std::string(4, static_cast<char>('a' + i)) + "....";
    EXPECT_EQ(text_of(*content), expected);
}

TEST_F(Writes, AFailedTemporaryFileLeavesTheEntryAsItWas) {
    const EntryPtr file = cloud_file("stuck.txt", "abc");
    const auto saved = get_system_settings().temp_file_location;
    // Nothing can be created under /proc, so making the temporary file fails.
    update_system_settings([](SystemSettings& s) { s.temp_file_location = "/proc/no-temp-here"; });
    auto written = write(*file, 0, "x");
    // Restored before the first assertion, since a failing ASSERT leaves the test and would pass
    // the broken location on to later tests.
    update_system_settings([&](SystemSettings& s) { s.temp_file_location = saved; });
    ASSERT_FALSE(written);
    EXPECT_FALSE(file->get_local_entry());
    EXPECT_EQ(file->get_size(), 3u);
    // With no temporary file attached, the shadow id is the entry's own id.
    EXPECT_EQ(file->get_shadow_id(), file->get_id());
    EXPECT_TRUE(file->get_stored_name_cell());
    EXPECT_NE(testing::logged_text().find("create local file of /acc/stuck.txt from write error"),
              std::string::npos);
}

TEST_F(Writes, WritesByHandleMarkTheEntryModifiedAndDropItsQueuedUpload) {
    auto unknown = run(write_by_fh(*get_file_system(), 987654321, bytes_of("x"), 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              CoreError(ErrorKind::NotFound, "find_entry_by_fh 987654321 not found in fh_table"));

    const EntryPtr file = cloud_file("queued.txt", "0123456789");
    file->set_hash(HashKind::Md5, "old");
    // Writes by handle find their entry through this table, so the handle must be registered
    // first.
    fh_table().insert(fh, OpenFile{{}, file});
    testing::queue_upload("/acc/queued.txt", file);

    // Truncating to the current size of 10 changes nothing, so the flag and the queued upload
    // stay.
    EXPECT_TRUE(run(truncate_by_fh(*get_file_system(), fh, 10)));
    EXPECT_FALSE(file->is_modified());
    EXPECT_TRUE(transfer_queue().find("/acc/queued.txt"));

    ASSERT_TRUE(run(write_by_fh(*get_file_system(), fh, bytes_of("ab"), 0)));
    EXPECT_TRUE(file->is_modified());
    EXPECT_FALSE(transfer_queue().find("/acc/queued.txt"));
    EXPECT_TRUE(file->get_hashes().empty());

    // The write dropped the upload and the hashes, so both are set again to show what a real
    // truncation does: it clears the hashes, but the upload is still queued.
    testing::queue_upload("/acc/queued.txt", file);
    file->set_hash(HashKind::Md5, "new");
    EXPECT_TRUE(run(truncate_by_fh(*get_file_system(), fh, 4)));
    EXPECT_EQ(file->get_size(), 4u);
    EXPECT_TRUE(transfer_queue().find("/acc/queued.txt"));
    EXPECT_TRUE(file->get_hashes().empty());
    // Ten bytes are asked for and four come back: "ab" from the write and "23" from the cloud
    // file.
    auto content = run(read_file_range(*file, 0, 10));
    ASSERT_TRUE(content);
    EXPECT_EQ(text_of(*content), "ab23");
    fh_table().remove(fh);
    transfer_queue().remove_transfer_task(file->get_id());
}

}  // namespace
}  // namespace cloudapi
