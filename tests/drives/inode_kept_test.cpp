// A file keeps its inode number on the drive while its path does not
// change: its upload landing at the storage and the listings read again
// after it are no change of the file for the programs on the drive (cp, mv
// and tar compare the number before and after they open a file, and give
// up on one that changed).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kCheckoutOfInodeTest =
    stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

class InodeKept : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        if (::access("/proc/sys/vm/drop_caches", W_OK) != 0) GTEST_SKIP() << "the kernel's caches cannot be dropped here";
    }
};

// One API call through scripts/tavrin-api; its exit status.
int inode_test_api_call(const ServedDrives& drives, const std::string& method, const std::string& request) {
    return shell("TAVRIN_HOME=" + shell_quoted(drives.home()) + " /usr/bin/python3 " +
                 shell_quoted(kCheckoutOfInodeTest / "scripts/tavrin-api") + " " + method + " " +
                 shell_quoted(request) + " >/dev/null 2>&1")
        .status;
}

// Makes the kernel let go of every dentry and inode it has no use for, as
// memory pressure does; false when this process may not (not root).
bool drop_kernel_caches() {
    ::sync();
    std::FILE* knob = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (knob == nullptr) return false;
    const bool written = std::fputs("2", knob) >= 0;
    return std::fclose(knob) == 0 && written;
}

std::uint64_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The only ".tvcrypto" folder of the storage: an encrypted folder's stored one.
stdfs::path sealed_folder_in(const stdfs::path& storage) {
    for (const auto& item : stdfs::directory_iterator(storage)) {
        if (item.is_directory() && item.path().extension() == ".tvcrypto") return item.path();
    }
    return {};
}

struct InodeCase {
    const char* what;
    bool encrypted;
};

TEST_P(InodeKept, AFileKeepsItsInodeNumberWhileItsUploadLandsAndItsFolderIsListedAgain) {
    const InodeCase cases[] = {{"a plain folder", false}, {"an encrypted folder", true}};
    const std::string password = "inode pässword";
    ServedDrives drives("inode-kept", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const std::string account = GetParam() == DriveKind::Local ? "/local/" : "/dav/";
    const stdfs::path root = drives.mount(GetParam());
    const std::string content(200000, 'k');
    for (const InodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder_name = c.encrypted ? "vault" : "plain";
        const stdfs::path folder = c.encrypted ? drives.make_encrypted_folder(GetParam(), folder_name, password)
                                               : root / folder_name;
        ASSERT_FALSE(folder.empty());
        if (!c.encrypted) {
            ASSERT_TRUE(stdfs::create_directory(folder));
        }
        const stdfs::path file = folder / "kept.bin";
        const stdfs::path sentinel = folder / "sentinel.txt";
        ASSERT_TRUE(write_whole(file, content));
        ASSERT_TRUE(write_whole(sentinel, "s"));
        const std::uint64_t before = inode_of(file);
        ASSERT_NE(before, 0u) << std::strerror(errno);

        const stdfs::path stored = c.encrypted ? sealed_folder_in(drives.storage(GetParam()))
                                               : drives.storage(GetParam()) / folder_name;
        const auto landed = [&] {
            return c.encrypted ? sealed_files_below(stored, password) == "kept.bin: 200000\nsentinel.txt: 1\n"
                               : regular_files_below(stored) == "kept.bin: 200000\nsentinel.txt: 1\n";
        };
        ASSERT_TRUE(eventually(landed, std::chrono::seconds(60))) << regular_files_below(stored);
        // The folder is listed afresh from the storage, as after its
        // listing's time is up.
        ASSERT_EQ(inode_test_api_call(drives, "ForceExpireDirCache",
                                      "{\"path\": \"" + account + folder_name + "\"}"),
                  0);
        std::error_code listed;
        for (const auto& child : stdfs::directory_iterator(folder, listed)) (void)child;
        ASSERT_FALSE(listed) << listed.message();
        // Change notices reach the drive in the order they were made: once
        // the sentinel's delete is seen, what the listing told has come too.
        ASSERT_EQ(inode_test_api_call(drives, "DeleteFile", "{\"path\": \"" + account + folder_name +
                                                                "/sentinel.txt\"}"),
                  0);
        ASSERT_TRUE(eventually([&] { return !stdfs::exists(sentinel); }, std::chrono::seconds(60)));

        EXPECT_EQ(inode_of(file), before);
        // The kernel forgets the file it holds no more, and asks again.
        ASSERT_TRUE(drop_kernel_caches());
        EXPECT_EQ(inode_of(file), before);
        EXPECT_EQ(read_whole(file), content);
    }
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, InodeKept, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
