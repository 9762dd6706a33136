// A file unlinked while it is open, on the drives of the real executable,
// behaves as on any Linux file system: the name goes at once and is free
// for a new file, the descriptor keeps working until its close, and then
// nothing of the file is left, at the storage or in the temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

class OpenUnlink : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

std::string errno_text() { return std::strerror(errno); }

TEST_P(OpenUnlink, TheDescriptorOutlivesTheNameAndNothingIsLeftAfterTheClose) {
    ServedDrives drives("open-unlink", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path file = drives.mount(GetParam()) / "scratch.bin";
    const std::string first(70000, 'u');

    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << errno_text();
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size())) << errno_text();
    ASSERT_EQ(::unlink(file.c_str()), 0) << errno_text();

    // The name is gone at once, and free for a new file.
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(write_whole(file, "the new file\n"));

    // The descriptor still reads and writes the unlinked file.
    const std::string more = "written after the unlink";
    EXPECT_EQ(::pwrite(fd, more.data(), more.size(), first.size()), static_cast<ssize_t>(more.size()))
        << errno_text();
    std::string back(first.size() + more.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size())) << errno_text();
    EXPECT_TRUE(back == first + more) << "the unlinked file reads back otherwise";
    ASSERT_EQ(::fstat(fd, &st), 0) << errno_text();
    EXPECT_EQ(st.st_size, static_cast<off_t>(first.size() + more.size()));
    EXPECT_EQ(::ftruncate(fd, 1000), 0) << errno_text();
    ASSERT_EQ(::fstat(fd, &st), 0) << errno_text();
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(::fsync(fd), 0) << errno_text();
    EXPECT_EQ(::close(fd), 0) << errno_text();

    // Only the new file stays, and it is the one stored; no temporary copy
    // of either is left.
    EXPECT_EQ(read_whole(file), "the new file\n");
    const stdfs::path stored = drives.storage(GetParam()) / "scratch.bin";
    EXPECT_TRUE(eventually([&] { return read_whole(stored) == "the new file\n"; }, std::chrono::seconds(60)))
        << regular_files_below(drives.storage(GetParam()));
    EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                           std::chrono::seconds(60)))
        << regular_files_below(drives.temp_folder());
    EXPECT_EQ(regular_files_below(drives.storage(GetParam())), "scratch.bin: 13\n");
    EXPECT_EQ(drives.stop(), 0);
}

// A stored file opened for reading only, read a little, then unlinked: the
// descriptor still reads all of it, the bytes it never read before too. The
// file is larger than what read-ahead fetches and keeps after one read.
TEST_P(OpenUnlink, AReadOnlyDescriptorOfAStoredFileReadsItAllAfterTheUnlink) {
    ServedDrives drives("open-unlink-read", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    std::string content(72 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4099) % 251);
    drives.put_in_storage(GetParam(), "stored.bin", content);
    ASSERT_TRUE(drives.start());
    const stdfs::path file = drives.mount(GetParam()) / "stored.bin";

    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno_text();
    std::string head(4096, '\0');
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size())) << errno_text();
    ASSERT_EQ(::unlink(file.c_str()), 0) << errno_text();
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    std::string back(content.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
        const ssize_t n = ::pread(fd, back.data() + got, back.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, content.size()) << errno_text();
    EXPECT_TRUE(back == content) << "the unlinked file reads back otherwise";
    EXPECT_EQ(::close(fd), 0) << errno_text();

    EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                           std::chrono::seconds(60)))
        << regular_files_below(drives.temp_folder());
    EXPECT_EQ(regular_files_below(drives.storage(GetParam())), "");
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, OpenUnlink, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
