// Save-by-rename programs (git, editors) inside an unlocked encrypted
// folder on the drives of the real executable: every rename answers, each
// replacement is the content shown and the one stored, and what reaches
// the storage is sealed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "served_drives.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kVaultPassword = "vault password";

std::string sealed_version(int round) {
    return "sealed round " + std::to_string(round) + "\n" + std::string(2000 + round * 53, 'A' + round % 26);
}

std::string first_line_and_size(const std::string& content) {
    return content.substr(0, content.find('\n')) + " (" + std::to_string(content.size()) + " bytes)";
}

// The account's stored folder of the encrypted folder: its only ".tvcrypto"
// folder.
stdfs::path stored_vault(const stdfs::path& storage) {
    for (const auto& item : stdfs::directory_iterator(storage)) {
        if (item.is_directory() && item.path().extension() == ".tvcrypto") return item.path();
    }
    return {};
}

// Bytes that differ at every offset, so that a piece read from the wrong
// place or a stale block shows.
std::string pack_like_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// pread of `length` bytes at `offset`, as many calls as it takes; what was
// read (short when the file ends or a call fails).
std::string read_at(int fd, std::size_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

bool write_all_at(int fd, const std::string& bytes, std::size_t offset) {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(bytes.size());
}

class EncryptedSaveByRename : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

TEST_P(EncryptedSaveByRename, EveryReplacementOverAPendingFileIsKeptAndStoredSealed) {
    ServedDrives drives("sealed-save-by-rename", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const stdfs::path sealed = stored_vault(drives.storage(GetParam()));
    ASSERT_FALSE(sealed.empty());
    ASSERT_TRUE(write_whole(vault / "c", sealed_version(0)));
    for (int round = 1; round <= 30; ++round) {
        const std::string content = sealed_version(round);
        ASSERT_TRUE(write_whole(vault / "c.lock", content)) << round;
        ASSERT_EQ(std::rename((vault / "c.lock").c_str(), (vault / "c").c_str()), 0)
            << "round " << round << ": " << std::strerror(errno) << "\n";
        ASSERT_EQ(first_line_and_size(read_whole(vault / "c")), first_line_and_size(content));
        if (round % 5 == 0) {
            const std::string expected = "c: " + std::to_string(content.size()) + "\n";
            EXPECT_TRUE(eventually([&] { return sealed_files_below(sealed, kVaultPassword) == expected; },
                                   std::chrono::seconds(60)))
                << "round " << round << " never reached the storage sealed: "
                << sealed_files_below(sealed, kVaultPassword);
        }
    }
    const std::string last = sealed_version(30);
    const std::string expected = "c: " + std::to_string(last.size()) + "\n";
    EXPECT_TRUE(eventually([&] { return sealed_files_below(sealed, kVaultPassword) == expected; },
                           std::chrono::seconds(60)))
        << sealed_files_below(sealed, kVaultPassword);
    EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                           std::chrono::seconds(60)))
        << regular_files_below(drives.temp_folder());
    std::string listed;
    for (const auto& item : stdfs::directory_iterator(vault)) listed += item.path().filename().string() + " ";
    EXPECT_EQ(listed, "c ");
    EXPECT_EQ(read_whole(vault / "c"), last);
    EXPECT_EQ(drives.stop(), 0);
}

TEST_P(EncryptedSaveByRename, AGitCloneIntoTheFolderIsWholeAndCleanAndStoredSealed) {
    ServedDrives drives("sealed-git-clone", {.upload_delay_secs = 1, .temp_folder = {}, .local_root = {}});
    const stdfs::path origin = drives.home() / "origin";
    const auto made = shell(
        "set -e; git init -q '" + origin.string() + "'; cd '" + origin.string() +
        "'; git config user.email t@example.invalid; git config user.name tester; "
        "for i in $(seq 1 100); do echo \"line $i\" >> notes.txt; mkdir -p d$((i % 7)); "
        "echo $i > d$((i % 7))/f$((i % 13)).txt; git add -A; git commit -q -m \"commit $i\"; done 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const stdfs::path clone = vault / "clone";
    // Over git's own transport the objects come as one pack, which git
    // writes, reads back while it is still open for writing, completes and
    // syncs before it renames it into place.
    const auto cloned = shell("git clone -q 'file://" + origin.string() + "' '" + clone.string() + "' 2>&1");
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    const auto checked = shell("cd '" + clone.string() + "' && git fsck --full 2>&1 && git status --porcelain 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(shell("cd '" + clone.string() + "' && git rev-list --count HEAD").out, "100\n");
    EXPECT_EQ(shell("ls '" + clone.string() + "/.git/objects/pack' | grep -c '^pack-.*\\.pack$'").out, "1\n");
    // Once the uploads have run, the storage holds the clone's files, every
    // name and content sealed.
    const stdfs::path sealed = stored_vault(drives.storage(GetParam()));
    ASSERT_FALSE(sealed.empty());
    std::string stored;
    EXPECT_TRUE(eventually(
        [&] {
            stored = sealed_files_below(sealed, kVaultPassword);
            return stored.find("NOT SEALED") == std::string::npos &&
                   stored.find("clone/.git/config: ") != std::string::npos &&
                   stored.find("clone/notes.txt: ") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << stored;
    EXPECT_EQ(drives.stop(), 0);
}

// What git does with a pack it receives: appends in pieces, reads it back
// through descriptors of its own opened (and closed) while the writer is
// still open, rewrites the header at offset 0, appends the trailer, syncs,
// closes and renames it into place. Every read sees what was written.
TEST_P(EncryptedSaveByRename, AFileReadBackWhileWrittenAndSyncedIsWholeAndStoredSealed) {
    ServedDrives drives("sealed-pack-writes", {.upload_delay_secs = 1, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const stdfs::path temporary = vault / "tmp_pack_x";
    // Two whole blocks of the sealed format and a part of a third.
    const std::string body = pack_like_bytes(150'000, 1);
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0444);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string expected;
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()))
            << "at " << at << ": " << std::strerror(errno);
        expected += piece;
        // Now and then a reader of its own looks at the last piece written.
        if ((at / 4096) % 9 == 4) {
            const int reader = ::open(temporary.c_str(), O_RDONLY);
            ASSERT_GE(reader, 0) << std::strerror(errno);
            EXPECT_TRUE(read_at(reader, at, piece.size()) == piece) << "piece at " << at;
            EXPECT_EQ(::close(reader), 0) << "at " << at << ": " << std::strerror(errno);
        }
    }
    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(::open(temporary.c_str(), O_RDONLY));
        ASSERT_GE(readers.back(), 0) << std::strerror(errno);
    }
    for (std::size_t at = 0; at < expected.size(); at += 7000) {
        const int reader = readers[(at / 7000) % readers.size()];
        const std::size_t length = std::min<std::size_t>(7000, expected.size() - at);
        EXPECT_TRUE(read_at(reader, at, length) == expected.substr(at, length)) << "read at " << at;
    }
    for (const int reader : readers) EXPECT_EQ(::close(reader), 0) << std::strerror(errno);
    const std::string header("PACK\0\0\0\2\0\0\1\x2c", 12);
    ASSERT_TRUE(write_all_at(fd, header, 0)) << std::strerror(errno);
    expected.replace(0, header.size(), header);
    const std::string trailer = pack_like_bytes(20, 2);
    ASSERT_EQ(::write(fd, trailer.data(), trailer.size()), static_cast<ssize_t>(trailer.size()))
        << std::strerror(errno);
    expected += trailer;
    EXPECT_TRUE(read_at(fd, 0, expected.size()) == expected) << "the writer's read back";
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    const stdfs::path final_name = vault / "pack-1.pack";
    ASSERT_EQ(std::rename(temporary.c_str(), final_name.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(read_whole(final_name) == expected) << read_whole(final_name).size() << " bytes read";
    const stdfs::path sealed = stored_vault(drives.storage(GetParam()));
    ASSERT_FALSE(sealed.empty());
    const std::string stored = "pack-1.pack: " + std::to_string(expected.size()) + "\n";
    EXPECT_TRUE(eventually([&] { return sealed_files_below(sealed, kVaultPassword) == stored; },
                           std::chrono::seconds(60)))
        << sealed_files_below(sealed, kVaultPassword);
    EXPECT_TRUE(read_whole(final_name) == expected) << "once stored: " << read_whole(final_name).size();
    EXPECT_EQ(drives.stop(), 0);
}

// A file that goes while a reader holds it open (unlinked, or replaced by
// a rename) is not the file that takes its name: each descriptor and each
// new open reads its own content.
TEST_P(EncryptedSaveByRename, AFileThatGoesWhileOpenIsNotTakenForTheOneThatTakesItsName) {
    ServedDrives drives("sealed-replaced-open", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path vault = drives.make_encrypted_folder(GetParam(), "vault", kVaultPassword);
    ASSERT_FALSE(vault.empty());
    const std::string before = pack_like_bytes(90'000, 3);
    const std::string after = pack_like_bytes(70'000, 4);
    for (const bool by_rename : {false, true}) {
        const std::string label = by_rename ? "replaced by a rename" : "unlinked";
        const stdfs::path file = vault / (by_rename ? "renamed-over" : "unlinked");
        ASSERT_TRUE(write_whole(file, before)) << label;
        const int reader = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << label << ": " << std::strerror(errno);
        EXPECT_TRUE(read_at(reader, 0, before.size()) == before) << label;
        if (by_rename) {
            const stdfs::path next = file.string() + ".new";
            ASSERT_TRUE(write_whole(next, after)) << label;
            ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0) << label << ": " << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink(file.c_str()), 0) << label << ": " << std::strerror(errno);
            ASSERT_TRUE(write_whole(file, after)) << label;
        }
        EXPECT_TRUE(read_whole(file) == after) << label << ": " << read_whole(file).size() << " bytes read";
        // A listing made afresh shows the new file, not the one still open.
        std::uintmax_t listed_size = 0;
        for (const auto& item : stdfs::directory_iterator(vault)) {
            if (item.path().filename() == file.filename()) listed_size = item.file_size();
        }
        EXPECT_EQ(listed_size, after.size()) << label;
        const int again = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(again, 0) << label << ": " << std::strerror(errno);
        EXPECT_TRUE(read_at(again, 0, after.size() + 1) == after) << label << ", a new descriptor";
        EXPECT_EQ(::close(again), 0) << label << ": " << std::strerror(errno);
        // Read by the service, not from the pages the kernel kept of the
        // first read: a loaded machine drops them at any time.
        EXPECT_EQ(::posix_fadvise(reader, 0, 0, POSIX_FADV_DONTNEED), 0) << label;
        EXPECT_TRUE(read_at(reader, 0, before.size()) == before) << label << ", the old descriptor";
        EXPECT_EQ(::close(reader), 0) << label << ": " << std::strerror(errno);
        EXPECT_TRUE(read_whole(file) == after) << label << ", after the close";
    }
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, EncryptedSaveByRename,
                         ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
