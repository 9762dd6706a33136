/*
 * Takes files and folders through the life of a handle: opened, found again by number in the
 * handle table, read or written, and closed, after which the number is unknown. Local files, a
 * folder opened by the drive and a cloud file all go through that table. The settings and the
 * transfer queue live outside the fixture, so the tests that change them also undo their changes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "vfs/entry/read.hpp"
#include "vfs/fs/blocking_bridges.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::close_file_handle;
using cloudapi::vfs::fs::find_entry_by_fh;
using cloudapi::vfs::fs::get_path_by_fh;
using cloudapi::vfs::fs::get_path_by_fh_blocking;
using cloudapi::vfs::fs::kUploadNowCode;
using cloudapi::vfs::fs::kWriteAtEnd;
using cloudapi::vfs::fs::list_open_files;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::open_file;
using cloudapi::vfs::fs::open_file_by_path;
using cloudapi::vfs::fs::open_path_blocking;
using cloudapi::vfs::fs::truncate_by_fh;
using cloudapi::vfs::fs::write_by_fh;

namespace {

// The span points into the text's own memory, so the text must outlive the call that reads it.
// String literals do.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Handles : public VfsTest {
protected:
    void TearDown() override {
        // The black list is not part of the fixture and would outlast it. TearDown also runs after
        // a failed ASSERT, so a later test never meets the names left here.
        update_system_settings([](SystemSettings& s) { s.process_black_list.clear(); });
        VfsTest::TearDown();
    }

    // Finds the handle's row and reads its entry from offset 0. gtest allows ASSERT only in
    // functions returning void, so a failure is recorded with EXPECT and gives an empty string,
    // which fails the caller's comparison as well.
    std::string read_through(std::uint64_t fh, std::uint64_t length) {
        auto row = find_entry_by_fh(*fs, fh);
        EXPECT_TRUE(row);
        if (!row) return {};
        auto data = run(entry_read(*row->entry, fh, 0, length));
        EXPECT_TRUE(data) << (data ? "" : data.error().display());
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    const ProcessInfo api = new_process_info("GRPC Client");
};

TEST_F(Handles, OpenWriteReadAndCloseALocalFileThroughItsHandles) {
    write_file(local_root / "doc.txt", "0123456789");
    auto opened = run(open_file_by_path(*fs, api, "/local/doc.txt", 2));
    ASSERT_TRUE(opened) << opened.error().display();
    auto [fh, entry] = *opened;
    auto second = run(open_file(*fs, api, entry, 0));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, fh);

    // Two bytes at offset 2 replace "23": 0123456789 becomes 01AB456789 and the size stays 10.
    auto written = run(write_by_fh(*fs, fh, bytes("AB"), 2));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(entry->get_size(), 10u);
    // Here kWriteAtEnd takes the place of an offset: "!" lands at offset 10, behind the last byte.
    auto appended = run(write_by_fh(*fs, fh, bytes("!"), kWriteAtEnd));
    ASSERT_TRUE(appended);
    EXPECT_EQ(entry->get_size(), 11u);
    // The second handle was opened before both writes and still sees them, since both handles lead
    // to the same entry.
    EXPECT_EQ(read_through(*second, 11), "01AB456789!");
    EXPECT_EQ(get_path_by_fh(*fs, fh).value(), "/local/doc.txt");

    EXPECT_TRUE(run(close_file_handle(*fs, *second, 0, false)));
    EXPECT_TRUE(run(close_file_handle(*fs, fh, 0, false)));
    EXPECT_EQ(read_file(local_root / "doc.txt"), "01AB456789!");
    auto again = run(close_file_handle(*fs, fh, 0, false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "close file fh " + std::to_string(fh) + ": remove from fhtable failed");
    auto unknown = run(write_by_fh(*fs, fh, bytes("x"), 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "find_entry_by_fh " + std::to_string(fh) + " not found in fh_table");
}

TEST_F(Handles, FoldersOpenOnlyThroughTheDrivesOpen) {
    std::filesystem::create_directories(local_root / "dir");
    auto as_file = run(open_file_by_path(*fs, api, "/local/dir", 0));
    ASSERT_FALSE(as_file);
    EXPECT_EQ(as_file.error().kind(), ErrorKind::IsADirectory);
    EXPECT_EQ(as_file.error().message(), "can't open a directory as file \"/local/dir\"");
    // This call uses up a number itself, so the drive's open must get the very next one. A handle
    // opened in between would break the check on before + 1.
    const std::uint64_t before = fs->next_fh();
    // The drive passes its source folder and a path with backslashes apart; joined they must name
    // /local/dir.
    auto drive =
        open_path_blocking(*fs, "/local", "\\dir", static_cast<std::uint32_t>(getpid()), 0);
    ASSERT_TRUE(drive) << drive.error().display();
    EXPECT_EQ(drive->first, before + 1);
    EXPECT_TRUE(drive->second->is_dir());
    EXPECT_EQ(get_path_by_fh_blocking(*fs, drive->first).value(), "/local/dir");
    const auto listed = list_open_files(*fs, false);
    EXPECT_FALSE(listed.contains(drive->first));
    EXPECT_TRUE(list_open_files(*fs, true).contains(drive->first));
    EXPECT_TRUE(run(close_file_handle(*fs, drive->first, 0, false)));
}

TEST_F(Handles, TheBlackListRefusesOtherProcessesByExecutableName) {
    write_file(local_root / "secret.txt", "s");
    // The program's own process is exempt, so a refusal needs another running process. The parent
    // serves, and its /proc link gives the executable's name.
    const auto parent = static_cast<std::uint32_t>(getppid());
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe");
    const ProcessInfo other{parent, std::nullopt};
    const EntryPtr entry = find("/local/secret.txt");

    // Drops the first letter: for an executable named "ctest" the list would hold "test". The
    // whole name has to match, so this open succeeds.
    update_system_settings(
        [&](SystemSettings& s) { s.process_black_list = {exe.filename().string().substr(1)}; });
    auto by_suffix = run(open_file(*fs, other, entry, 0));
    ASSERT_TRUE(by_suffix) << "a mere suffix of the name refuses nothing";
    EXPECT_TRUE(run(close_file_handle(*fs, *by_suffix, 0, false)));

    update_system_settings(
        [&](SystemSettings& s) { s.process_black_list = {exe.filename().string()}; });
    // The list holds the bare file name, while the message gives the executable's full path.
    auto refused = run(open_file(*fs, other, entry, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(refused.error().message(),
              "process \"" + exe.string() + "\" is not allowed to open file");
    auto own = run(open_file(*fs, api, entry, 0));
    ASSERT_TRUE(own) << "the program's own work is exempt";
    EXPECT_TRUE(run(close_file_handle(*fs, *own, 0, false)));
}

TEST_F(Handles, ClosingAWrittenCloudFileAnnouncesItAndQueuesItsUpload) {
    fake->add_file(fake->root_id(), "cloud.txt", "old content");
    const EntryPtr entry = find("/fake/cloud.txt");
    ASSERT_TRUE(entry);
    auto fh = run(open_file(*fs, api, entry, 2));
    ASSERT_TRUE(fh) << fh.error().display();
    EXPECT_TRUE(run(truncate_by_fh(*fs, *fh, entry->get_size())));
    EXPECT_FALSE(entry->is_modified()) << "truncating to the same size changes nothing";
    auto written = run(write_by_fh(*fs, *fh, bytes("new"), 0));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(entry->get_local_entry());
    EXPECT_TRUE(entry->is_modified());
    EXPECT_TRUE(run(close_file_handle(*fs, *fh, kUploadNowCode, true)));
    // The file was in the storage from the start, yet closing it after a write is announced as a
    // creation.
    EXPECT_TRUE(saw(ChangeEvent::created("/fake/cloud.txt", false)));
    EXPECT_TRUE(transfer_queue().find("/fake/cloud.txt"));
    // The queue outlasts the fixture and finds its tasks by path, so a task left here could turn
    // up in a later test that uses the same path.
    run(transfer_queue().on_deleted("/fake/cloud.txt"));
}

}  // namespace
}  // namespace cloudapi::testing
