// Real mounts of a local-folder account and of a FakeProvider account,
// used with ordinary tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive_fixture.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

namespace fs = std::filesystem;

// Files are put straight into the folder behind the account and read through the mount, then the
// last copy goes the other way, so both directions are compared against bytes that did not pass
// through the drive.
TEST_F(LocalMount, OrdinaryToolsListStatReadAndCopy) {
    write_file(local_root / "docs" / "note.txt", "hello from the cloud\n");
    write_file(local_root / "top.bin", random_bytes(300000, 1));

    const auto listing = shell("ls -1 " + quoted(mnt));
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, "docs\ntop.bin\n");
    EXPECT_EQ(shell("stat -c '%s %F' " + quoted(mnt / "top.bin")).out, "300000 regular file\n");
    EXPECT_EQ(shell("stat -c '%F' " + quoted(mnt / "docs")).out, "directory\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "docs" / "note.txt")).out, "hello from the cloud\n");

    EXPECT_EQ(shell("cp " + quoted(mnt / "top.bin") + " " + quoted(base / "out.bin")).status, 0);
    EXPECT_EQ(read_file(base / "out.bin"), read_file(local_root / "top.bin"));

    // A new file copied in lands byte-exact in the folder behind the account.
    write_file(base / "in.bin", random_bytes(200001, 2));
    EXPECT_EQ(shell("cp " + quoted(base / "in.bin") + " " + quoted(mnt / "docs" / "in.bin")).status, 0);
    // 200001 bytes are no whole number of 4096-byte blocks, so a lost or padded tail would show
    // here.
    EXPECT_EQ(read_file(local_root / "docs" / "in.bin"), read_file(base / "in.bin"));
    EXPECT_EQ(read_file(mnt / "docs" / "in.bin"), read_file(base / "in.bin"));
}

TEST_F(LocalMount, DdAtOddOffsetsAndTruncateChangeExactlyTheirBytes) {
    std::string expected = random_bytes(100000, 3);
    write_file(local_root / "f.bin", expected);
    write_file(base / "patch", "PATCHED");
    // With bs=1, seek counts bytes. Without conv=notrunc, dd would cut the file at the seek offset
    // and leave 12345 + 7 = 12352 bytes instead of 100000.
    ASSERT_EQ(shell("dd if=" + quoted(base / "patch") + " of=" + quoted(mnt / "f.bin") +
                    " bs=1 seek=12345 conv=notrunc status=none").status, 0);
    expected.replace(12345, 7, "PATCHED");
    EXPECT_EQ(read_file(mnt / "f.bin"), expected);

    // The window runs from 12340 to 12356: five bytes before the patch, its seven bytes and five
    // after, so a write that spilled over either edge would show.
    const auto middle = shell("dd if=" + quoted(mnt / "f.bin") + " bs=1 skip=12340 count=17 status=none");
    EXPECT_EQ(middle.out, expected.substr(12340, 17));

    ASSERT_EQ(shell("truncate -s 777 " + quoted(mnt / "f.bin")).status, 0);
    EXPECT_EQ(fs::file_size(mnt / "f.bin"), 777u);
    // Read behind the mount, so the cut must have reached the account's folder by the time the
    // command ends.
    EXPECT_EQ(read_file(local_root / "f.bin"), expected.substr(0, 777));
    ASSERT_EQ(shell("truncate -s 1000 " + quoted(mnt / "f.bin")).status, 0);
    // Growing from 777 to 1000 adds 223 zero bytes; the old bytes past 777 must not come back.
    EXPECT_EQ(read_file(mnt / "f.bin"), expected.substr(0, 777) + std::string(223, '\0'));
}

TEST_F(LocalMount, MoveRemoveAndFoldersFollowTheTools) {
    write_file(local_root / "a.txt", "a");
    ASSERT_EQ(shell("mkdir " + quoted(mnt / "d")).status, 0);
    EXPECT_TRUE(fs::is_directory(local_root / "d"));
    ASSERT_EQ(shell("mv " + quoted(mnt / "a.txt") + " " + quoted(mnt / "d" / "b.txt")).status, 0);
    EXPECT_EQ(read_file(local_root / "d" / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(mnt / "a.txt"));
    EXPECT_EQ(read_file(mnt / "d" / "b.txt"), "a");

    // The folder still holds b.txt, so rmdir must fail and leave the file alone; once rm has
    // emptied the folder, the same command succeeds.
    EXPECT_NE(shell("rmdir " + quoted(mnt / "d") + " 2>/dev/null").status, 0);
    EXPECT_TRUE(fs::exists(local_root / "d" / "b.txt"));
    ASSERT_EQ(shell("rm " + quoted(mnt / "d" / "b.txt")).status, 0);
    EXPECT_FALSE(fs::exists(local_root / "d" / "b.txt"));
    ASSERT_EQ(shell("rmdir " + quoted(mnt / "d")).status, 0);
    EXPECT_FALSE(fs::exists(local_root / "d"));

    // A folder moves with what it holds.
    write_file(local_root / "x" / "y" / "z.txt", "deep");
    ASSERT_EQ(shell("mv " + quoted(mnt / "x") + " " + quoted(mnt / "w")).status, 0);
    EXPECT_EQ(read_file(mnt / "w" / "y" / "z.txt"), "deep");
    // Called directly because a shell command hands back only its exit status, while the test
    // needs errno.
    EXPECT_EQ(::rmdir((mnt / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalMount, ConcurrentReadersAllSeeTheWholeFile) {
    const std::string content = random_bytes(2 * 1024 * 1024, 4);
    write_file(local_root / "shared.bin", content);
    // Each thread adds one only when its whole 2 MiB match, so the total is checked once, after
    // the joins; anything below 6 means some reader got other bytes.
    std::atomic<int> exact{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            if (read_file(mnt / "shared.bin") == content) ++exact;
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(exact.load(), 6);
}

// Mounts the local account read-only over one file that is already there. That file is written
// behind the mount, since the mount itself would refuse it.
class ReadOnlyMount : public DriveTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so neither the base set-up nor the test body runs.
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        DriveTest::SetUp();
        write_file(local_root / "kept.txt", "kept");
        mnt = mount("/local", true);
    }
    fs::path mnt;
};

TEST_F(ReadOnlyMount, ReadsWorkAndEveryChangeIsEROFS) {
    EXPECT_EQ(read_file(mnt / "kept.txt"), "kept");
    struct Case {
        std::string what;
        std::function<int()> call;
    };
    // Each call is wrapped in a function so that it runs in the loop below, right after errno is
    // cleared, and not while the list is built.
    const std::vector<Case> cases = {
        {"open for write", [&] { return ::open((mnt / "kept.txt").c_str(), O_WRONLY); }},
        {"create", [&] { return ::open((mnt / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return ::mkdir((mnt / "dir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink((mnt / "kept.txt").c_str()); }},
        {"rename", [&] { return ::rename((mnt / "kept.txt").c_str(), (mnt / "moved.txt").c_str()); }},
        {"truncate", [&] { return ::truncate((mnt / "kept.txt").c_str(), 0); }},
    };
    for (const Case& c : cases) {
        // Without this, an EROFS left by the previous case could pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
    }
    // Looks behind the mount: a truncate, unlink or rename that reported an error but still went
    // through would be caught here.
    EXPECT_EQ(read_file(local_root / "kept.txt"), "kept");
}

// Mounts the FakeProvider account, filled before the mount with a small file inside docs and a
// 700000-byte file in the root.
class FakeMount : public DriveTest {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        DriveTest::SetUp();
        // The returned id names the new folder as the parent of cloud.txt.
        const std::string docs = fake->add_folder(fake->root_id(), "docs");
        fake->add_file(docs, "cloud.txt", "bytes from the cloud");
        fake->add_file(fake->root_id(), "big.bin", random_bytes(700000, 5));
        mnt = mount("/fake");
    }
    fs::path mnt;
};

TEST_F(FakeMount, CloudFilesListReadMoveAndGo) {
    EXPECT_EQ(shell("ls -1 " + quoted(mnt)).out, "big.bin\ndocs\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "docs" / "cloud.txt")).out, "bytes from the cloud");
    EXPECT_EQ(fs::file_size(mnt / "big.bin"), 700000u);
    EXPECT_EQ(read_file(mnt / "big.bin").size(), 700000u);

    ASSERT_EQ(shell("mkdir " + quoted(mnt / "made")).status, 0);
    ASSERT_EQ(shell("mv " + quoted(mnt / "docs" / "cloud.txt") + " " + quoted(mnt / "made" / "c.txt")).status, 0);
    EXPECT_EQ(shell("ls -1 " + quoted(mnt / "made")).out, "c.txt\n");
    ASSERT_EQ(shell("rm " + quoted(mnt / "made" / "c.txt")).status, 0);
    // The folder must list as empty before rmdir can take it away.
    EXPECT_EQ(shell("ls -1 " + quoted(mnt / "made")).out, "");
    ASSERT_EQ(shell("rmdir " + quoted(mnt / "made")).status, 0);
    // The docs folder stays although its only file was moved out and removed.
    EXPECT_EQ(shell("ls -1 " + quoted(mnt)).out, "big.bin\ndocs\n");
}

TEST_F(FakeMount, AFailedCloudDeleteReachesRm) {
    // The provider's PermissionDenied has to come out of unlink as EACCES, and the file must still
    // be there, because the cloud did not delete it.
    fake->fail_on("delete", "", CoreError(ErrorKind::PermissionDenied, "refused"));
    EXPECT_NE(::unlink((mnt / "big.bin").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::exists(mnt / "big.bin"));
}

TEST_F(FakeMount, UnmountWaitsForAPendingRead) {
    // Holds the read back for 400 ms, long enough for the unmount to begin while it is pending.
    // The loop below waits for the server to see a request first, so the unmount cannot overtake
    // the read.
    read_delay = std::chrono::milliseconds(400);
    std::string got;
    std::thread reader([&] { got = read_file(mnt / "docs" / "cloud.txt"); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(drives::unmount_winfsp(host, mounted.back()));
    reader.join();
    // Safe to look at only after the join, as the reader thread writes it.
    EXPECT_EQ(got, "bytes from the cloud");
    // With no match grep prints 0 but exits with 1, so the output is compared and not the status.
    EXPECT_EQ(shell("grep -c " + quoted(mnt) + " /proc/self/mountinfo").out, "0\n");
}

}  // namespace
}  // namespace cloudapi::testing
