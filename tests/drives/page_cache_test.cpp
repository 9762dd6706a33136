// The kernel's cached pages of a mounted file outlive its opens only while
// the file is unchanged: after a change through the mount or behind it, a
// reopen reads the new bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "drive_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 256 * 1024;


// How many pages of the file the kernel holds right after an open (the
// open itself is what keeps or drops them).
std::size_t pages_cached_at_open(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat st {};
    ::fstat(fd, &st);
    std::size_t resident = 0;
    if (st.st_size > 0) {
        const auto length = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const long page = ::sysconf(_SC_PAGESIZE);
            std::vector<unsigned char> pages((length + page - 1) / page);
            if (::mincore(map, length, pages.data()) == 0) {
                for (unsigned char p : pages) resident += p & 1;
            }
            ::munmap(map, length);
        }
    }
    ::close(fd);
    return resident;
}

// Moves the file's modification time well away from its current one, as a
// later change by another program would.
void touch_later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
}

class PageCacheMount : public LocalMount {};

TEST_F(PageCacheMount, AnUnchangedFileKeepsItsPagesAcrossOpens) {
    const std::string content = random_bytes(kFileSize, 1);
    write_file(local_root / "kept.bin", content);
    ASSERT_TRUE(read_file(mnt / "kept.bin") == content);
    EXPECT_GT(pages_cached_at_open(mnt / "kept.bin"), 0u);
    EXPECT_TRUE(read_file(mnt / "kept.bin") == content);
}

struct ChangeCase {
    const char* name;
    // Changes the file (the mount at `mnt`, the folder behind it at
    // `root`) and returns its expected content.
    std::function<std::string(const fs::path& mnt, const fs::path& root, const fs::path& scratch,
                              std::string content)>
        change;
};

const std::vector<ChangeCase> kChanges = {
    {"patched in place through the mount",
     [](const fs::path& mnt, const fs::path&, const fs::path& scratch, std::string content) {
         write_file(scratch / "patch", "PATCHED");
         EXPECT_EQ(shell("dd if=" + quoted(scratch / "patch") + " of=" + quoted(mnt / "f.bin") +
                         " bs=1 seek=4099 conv=notrunc status=none").status, 0);
         return content.replace(4099, 7, "PATCHED");
     }},
    {"rewritten whole through the mount",
     [](const fs::path& mnt, const fs::path&, const fs::path& scratch, std::string) {
         const std::string next = random_bytes(kFileSize, 7);
         write_file(scratch / "next", next);
         EXPECT_EQ(shell("cp " + quoted(scratch / "next") + " " + quoted(mnt / "f.bin")).status, 0);
         return next;
     }},
    {"truncated through the mount",
     [](const fs::path& mnt, const fs::path&, const fs::path&, std::string content) {
         EXPECT_EQ(shell("truncate -s 5000 " + quoted(mnt / "f.bin")).status, 0);
         return content.substr(0, 5000);
     }},
    {"rewritten behind the mount, same size",
     [](const fs::path&, const fs::path& root, const fs::path&, std::string) {
         const std::string next = random_bytes(kFileSize, 8);
         write_file(root / "f.bin", next);
         touch_later(root / "f.bin");
         return next;
     }},
    {"rewritten behind the mount, new size",
     [](const fs::path&, const fs::path& root, const fs::path&, std::string) {
         const std::string next = random_bytes(kFileSize / 2 + 3, 9);
         write_file(root / "f.bin", next);
         return next;
     }},
};

TEST_F(PageCacheMount, AChangedFileIsReadAfreshOnTheNextOpen) {
    for (const ChangeCase& change : kChanges) {
        SCOPED_TRACE(change.name);
        const std::string content = random_bytes(kFileSize, 2);
        write_file(local_root / "f.bin", content);
        ASSERT_TRUE(read_file(mnt / "f.bin") == content);
        ASSERT_TRUE(read_file(mnt / "f.bin") == content);
        const std::string expected = change.change(mnt, local_root, base, content);
        // Compared whole without printing a quarter megabyte of bytes.
        const std::string seen = read_file(mnt / "f.bin");
        const auto differs = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
        EXPECT_TRUE(seen == expected) << "read " << seen.size() << " bytes of " << expected.size()
                                      << ", first difference at " << (differs.first - seen.begin());
        EXPECT_TRUE(read_file(local_root / "f.bin") == expected);
        ASSERT_EQ(::unlink((mnt / "f.bin").c_str()), 0);
    }
}

}  // namespace
}  // namespace cloudapi::testing
