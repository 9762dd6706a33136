// Writes that fail half-way on a full disk, through the drive and through a
// /dav PUT of the real executable: the error reaches the writer, nothing is
// uploaded, and the file the write was to replace stays byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

std::string numbered_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 61);
    return bytes;
}

// Waits until a small file written afterwards has reached the storage: the
// queue has then run past whatever the failed write could have queued.
bool queue_ran_past(const ServedDrives& drives, DriveKind kind) {
    const stdfs::path marker = drives.mount(kind) / "marker.txt";
    // The room a failed write filled is given back when its handle is
    // released, which may come after close(2) has returned.
    if (!eventually([&] { return write_whole(marker, "marker\n"); }, std::chrono::seconds(60))) return false;
    return eventually([&] { return read_whole(drives.storage(kind) / "marker.txt") == "marker\n"; },
                      std::chrono::seconds(60));
}

// The file's bytes, or what kept them from being read.
std::string read_or_error(const stdfs::path& path) {
    try {
        return read_whole(path);
    } catch (const std::exception& error) {
        return std::string("unreadable: ") + error.what();
    }
}

class FailedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

// cp onto a WebDAV-account file while the temporary folder has no room
// for the new content.
TEST_F(FailedWrite, ACopyOverAFileThatFailsOnAFullTemporaryFolderKeepsTheRemoteFile) {
    SmallDisk temp(1 << 20);
    ASSERT_TRUE(temp.mounted()) << "no tmpfs here";
    ServedDrives drives("failed-write-drive",
                        {.upload_delay_secs = 0, .temp_folder = temp.path(), .local_root = {}});
    const std::string old_content = numbered_bytes(20000, 'a');
    drives.put_in_storage(DriveKind::WebDav, "r.bin", old_content);
    ASSERT_TRUE(drives.start());
    const stdfs::path source = drives.home() / "new.bin";
    ASSERT_TRUE(write_whole(source, numbered_bytes(2000000, 'A')));
    const stdfs::path target = drives.mount(DriveKind::WebDav) / "r.bin";
    ASSERT_EQ(read_whole(target), old_content);

    const auto copied = shell("cp '" + source.string() + "' '" + target.string() + "' 2>&1");
    EXPECT_NE(copied.status, 0) << "cp reported success: " << copied.out;

    // Read at once, while the failed copy is being dropped: every read
    // gets bytes, and soon the stored file's.
    std::string unreadable;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string shown = read_or_error(target);
            if (shown.starts_with("unreadable: ")) unreadable = shown;
            return shown == old_content;
        },
        std::chrono::seconds(60)))
        << "the drive does not show the stored file again";
    EXPECT_EQ(unreadable, "") << "a read after the failed copy failed";
    ASSERT_TRUE(queue_ran_past(drives, DriveKind::WebDav));
    EXPECT_EQ(read_whole(drives.storage(DriveKind::WebDav) / "r.bin"), old_content);
    EXPECT_EQ(read_or_error(target), old_content);
    EXPECT_EQ(drives.stop(), 0);
}

// A reader closes its descriptor while a writer is part-way through an
// overwrite that then fails: the reader wrote nothing, so its close commits
// nothing, and the stored file stays as it was.
TEST_F(FailedWrite, AReadersCloseDuringAFailingOverwriteCommitsNothing) {
    SmallDisk temp(1 << 20);
    ASSERT_TRUE(temp.mounted()) << "no tmpfs here";
    ServedDrives drives("failed-write-reader",
                        {.upload_delay_secs = 0, .temp_folder = temp.path(), .local_root = {}});
    const std::string old_content = numbered_bytes(20000, 'a');
    drives.put_in_storage(DriveKind::WebDav, "r.bin", old_content);
    ASSERT_TRUE(drives.start());
    const stdfs::path target = drives.mount(DriveKind::WebDav) / "r.bin";
    const int reader = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    char first = 0;
    ASSERT_EQ(::read(reader, &first, 1), 1) << std::strerror(errno);

    const int writer = ::open(target.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string too_much = numbered_bytes(2000000, 'A');
    constexpr std::size_t kChunk = 65536;
    ASSERT_EQ(::write(writer, too_much.data(), kChunk), static_cast<ssize_t>(kChunk)) << std::strerror(errno);
    EXPECT_EQ(::close(reader), 0) << std::strerror(errno);
    bool failed = false;
    for (std::size_t at = kChunk; at < too_much.size() && !failed; at += kChunk) {
        const std::size_t n = std::min(kChunk, too_much.size() - at);
        failed = ::write(writer, too_much.data() + at, n) != static_cast<ssize_t>(n);
    }
    EXPECT_TRUE(failed) << "the temporary folder never filled";
    EXPECT_NE(::close(writer), 0) << "the close after a failed write reported success";

    ASSERT_TRUE(queue_ran_past(drives, DriveKind::WebDav));
    EXPECT_EQ(read_or_error(drives.storage(DriveKind::WebDav) / "r.bin").size(), old_content.size());
    EXPECT_TRUE(read_or_error(drives.storage(DriveKind::WebDav) / "r.bin") == old_content)
        << "the storage holds another content";
    std::string shown;
    EXPECT_TRUE(eventually(
        [&] {
            shown = read_or_error(target);
            return shown == old_content;
        },
        std::chrono::seconds(60)))
        << "the drive shows " << shown.size() << " bytes";
    EXPECT_EQ(drives.stop(), 0);
}

// Writes that fail on a full temporary folder while the file's earlier
// content waits for its upload (a file written and closed, or a new file
// never uploaded): as on any file system the failed write reports its
// error and the content written before it stays, with its upload.
struct PendingCase {
    const char* name;
    // The file is on the storage before the test writes it.
    bool on_storage;
    // Closed after the content that must stay, before the write that fails.
    bool closed_between;
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

class FailedWriteOverPending : public FailedWrite, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(FailedWriteOverPending, AFailedWriteKeepsTheContentThatWaitsForItsUpload) {
    const PendingCase c = GetParam();
    SmallDisk temp(1 << 20);
    ASSERT_TRUE(temp.mounted()) << "no tmpfs here";
    ServedDrives drives("failed-write-pending",
                        {.upload_delay_secs = 600, .temp_folder = temp.path(), .local_root = {}});
    const std::string file_name = std::string(c.name) + ".bin";
    if (c.on_storage) drives.put_in_storage(DriveKind::WebDav, file_name, numbered_bytes(20000, 'a'));
    ASSERT_TRUE(drives.start());
    const stdfs::path file = drives.mount(DriveKind::WebDav) / file_name;
    const std::string kept = numbered_bytes(100000, 'k');

    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size())) << std::strerror(errno);
    int again = fd;
    if (c.closed_between) {
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        again = ::open(file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(again, 0) << std::strerror(errno);
    }
    const std::string too_much = numbered_bytes(2000000, 'Z');
    bool failed = false;
    for (std::size_t at = 0; at < too_much.size() && !failed; at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, too_much.size() - at);
        failed = ::write(again, too_much.data() + at, n) != static_cast<ssize_t>(n);
    }
    EXPECT_TRUE(failed) << "the temporary folder never filled";
    EXPECT_NE(::close(again), 0) << "the close after a failed write reported success";

    // The upload that waited is still queued: a start without the delay
    // sends it, with the content written before the failure.
    ASSERT_TRUE(drives.restart_with_upload_delay(0));
    const stdfs::path stored = drives.storage(DriveKind::WebDav) / file_name;
    EXPECT_TRUE(eventually([&] { return read_or_error(stored).substr(0, kept.size()) == kept; },
                           std::chrono::seconds(60)))
        << "never reached the storage, which holds " << read_or_error(stored).size() << " bytes";
    EXPECT_TRUE(read_or_error(file).substr(0, kept.size()) == kept)
        << "the drive shows " << read_or_error(file).substr(0, 200);
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FailedWriteOverPending,
                         ::testing::Values(PendingCase{"NewFileClosedBefore", false, true},
                                           PendingCase{"NewFileInItsFirstHandle", false, false},
                                           PendingCase{"UploadedFileRewrittenAndClosedBefore", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PUT over /dav that runs out of room: on a WebDAV account the temporary
// folder holds the received body once but not twice, which is all the PUT
// needs (the body becomes the file's local copy as it is), and then a body
// the folder cannot hold at all; on a local folder its own disk fills
// during the copy.
class FailedPut : public FailedWrite, public ::testing::WithParamInterface<DriveKind> {};

TEST_P(FailedPut, APutWhoseCopyFailsKeepsTheOldFileByteForByte) {
    const bool on_webdav = GetParam() == DriveKind::WebDav;
    SmallDisk disk(on_webdav ? 300 * 1024 : 120 * 1024);
    ASSERT_TRUE(disk.mounted()) << "no tmpfs here";
    ServedDrivesOptions options{.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}};
    if (on_webdav) {
        options.temp_folder = disk.path();
    } else {
        options.local_root = disk.path() / "share";
    }
    ServedDrives drives("failed-put", options);
    std::string old_content = numbered_bytes(20000, 'a');
    drives.put_in_storage(GetParam(), "r.bin", old_content);
    ASSERT_TRUE(drives.start());
    const stdfs::path body = drives.home() / "body.bin";
    ASSERT_TRUE(write_whole(body, numbered_bytes(200000, 'B')));

    if (on_webdav) {
        EXPECT_LT(drives.dav_put(GetParam(), "r.bin", body), 300);
        old_content = numbered_bytes(200000, 'B');
        ASSERT_TRUE(eventually([&] { return read_whole(drives.storage(GetParam()) / "r.bin") == old_content; },
                               std::chrono::seconds(60)));
        ASSERT_TRUE(write_whole(body, numbered_bytes(400000, 'c')));
    }
    const int status = drives.dav_put(GetParam(), "r.bin", body);
    EXPECT_GE(status, 500);

    ASSERT_TRUE(queue_ran_past(drives, GetParam()));
    EXPECT_EQ(read_whole(drives.storage(GetParam()) / "r.bin"), old_content);
    std::string shown;
    EXPECT_TRUE(eventually(
        [&] {
            shown = read_whole(drives.mount(GetParam()) / "r.bin");
            return shown == old_content;
        },
        std::chrono::seconds(60)))
        << "the drive shows " << shown.size() << " bytes";
    // Nothing but the old file and the marker stays on the storage.
    EXPECT_EQ(regular_files_below(drives.storage(GetParam())),
              "marker.txt: 7\nr.bin: " + std::to_string(old_content.size()) + "\n");
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, FailedPut, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
