// A descriptor opened before a rename, on the drives of the real
// executable, behaves as on any Linux file system: it follows its own file
// to the new name, and a file renamed over its name leaves it reading the
// file it opened, whole, with that file's size, until it is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "served_drives.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

class OpenRename : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

std::string rename_errno() { return std::strerror(errno); }

// Bytes that tell every offset of one file from those of another.
std::string patterned(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977 + seed) % 251);
    return out;
}

// The rest of the file from `from` on, read by pread until it answers 0.
std::string read_rest(int fd, std::size_t from) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(from + out.size()));
        if (n < 0) ADD_FAILURE() << "read at " << from + out.size() << ": " << std::strerror(errno);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

off_t size_through(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// What moves while the descriptor is open: the file itself (in its folder,
// through the API's RenameFiles, or into another folder), or another file
// over the file's name.
enum class Moved { TheOpenFile, TheOpenFileThroughTheApi, TheOpenFileIntoAFolder, AnotherFileOverIt };

const stdfs::path kCheckoutOfRenameTest =
    stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

// RenameFiles of one file of the account through scripts/tavrin-api:
// whether it answered success.
bool rename_through_api(const ServedDrives& drives, DriveKind kind, const std::string& name,
                        const std::string& new_name) {
    const std::string request = std::string(R"({"rename_files": [{"the_file_path": ")") +
                                (kind == DriveKind::Local ? "/local/" : "/dav/") + name +
                                R"(", "new_name": ")" + new_name + R"("}]})";
    const auto result = shell("TAVRIN_HOME=" + shell_quoted(drives.home()) + " /usr/bin/python3 " +
                              shell_quoted(kCheckoutOfRenameTest / "scripts/tavrin-api") + " RenameFiles " +
                              shell_quoted(request) + " 2>&1");
    return result.status == 0 && result.out.find("\"success\": true") != std::string::npos;
}

struct RenameCase {
    const char* what;
    Moved moved;
    std::size_t open_size;
    std::size_t other_size;
};

TEST_P(OpenRename, AnOpenDescriptorReadsItsOwnFileWholeAcrossRenames) {
    const RenameCase cases[] = {
        {"the open file renamed", Moved::TheOpenFile, 5000, 0},
        {"the open file renamed, larger than a read", Moved::TheOpenFile, 3 << 20, 0},
        {"the open file moved into a folder", Moved::TheOpenFileIntoAFolder, 3 << 20, 0},
        {"the open file renamed through the API", Moved::TheOpenFileThroughTheApi, 3 << 20, 0},
        {"a smaller file renamed over it", Moved::AnotherFileOverIt, 500000, 300000},
        {"a larger file renamed over it", Moved::AnotherFileOverIt, 300000, 500000},
    };
    ServedDrives drives("open-rename", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    int index = 0;
    for (const RenameCase& c : cases) {
        drives.put_in_storage(GetParam(), "f" + std::to_string(index) + ".bin", patterned(c.open_size, index));
        ++index;
    }
    ASSERT_TRUE(drives.start());
    const stdfs::path root = drives.mount(GetParam());
    ASSERT_TRUE(stdfs::create_directory(root / "sub"));
    index = 0;
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(index);
        const std::string opened = patterned(c.open_size, index);
        ++index;
        const stdfs::path file = root / (name + ".bin");
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << rename_errno();
        std::string head(1000, '\0');
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), 1000) << rename_errno();

        const std::string other = patterned(c.other_size, 100 + index);
        const stdfs::path moved_to = c.moved == Moved::TheOpenFileIntoAFolder ? root / "sub" / (name + ".bin")
                                                                                : root / (name + "-moved.bin");
        if (c.moved == Moved::TheOpenFileThroughTheApi) {
            ASSERT_TRUE(rename_through_api(drives, GetParam(), name + ".bin", name + "-moved.bin"));
        } else if (c.moved != Moved::AnotherFileOverIt) {
            ASSERT_EQ(::rename(file.c_str(), moved_to.c_str()), 0) << rename_errno();
        } else {
            const stdfs::path tmp = root / (name + ".tmp");
            ASSERT_TRUE(write_whole(tmp, other));
            ASSERT_EQ(::rename(tmp.c_str(), file.c_str()), 0) << rename_errno();
        }

        // Read by the service, not from what the kernel read ahead of the
        // first read: a loaded machine drops those pages at any time.
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(size_through(fd), static_cast<off_t>(opened.size()));
        const std::string rest = read_rest(fd, head.size());
        EXPECT_EQ(rest.size(), opened.size() - head.size());
        EXPECT_TRUE(head + rest == opened) << "the descriptor reads another file";
        EXPECT_EQ(::close(fd), 0) << rename_errno();

        // The names hold what was renamed to them.
        if (c.moved != Moved::AnotherFileOverIt) {
            EXPECT_TRUE(read_whole(moved_to) == opened);
            EXPECT_FALSE(stdfs::exists(file));
        } else {
            EXPECT_TRUE(read_whole(file) == other);
        }
    }
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, OpenRename, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
