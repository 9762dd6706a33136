// Open files, reads, writes and temporary files of the local-folder storage.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "localfs_fixture.hpp"
#include "settings/system_settings.hpp"

namespace fs = std::filesystem;
using cloudapi::kit::ErrorKind;
using cloudapi::vfs::provider::Bytes;

namespace {

// Copies the characters one to one, without a terminating zero.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

using LocalFsFiles = LocalFsFixture;

// Follows one file through handle 1 from creation to a failed second close. The steps build on
// each other: the text goes from "hello world" to "hello World", is extended with zeros, and is
// cut to "hello".
TEST_F(LocalFsFiles, ReadWriteTruncateThroughAHandle) {
    auto created = run(storage_->create_file(*root_entry_, "f.bin", 1, 0x102, false));
    ASSERT_TRUE(created) << created.error().display();
    const cloudapi::vfs::entry::Entry& file = **created;
    EXPECT_EQ(file.get_id(), (root_ / "f.bin").string());
    EXPECT_EQ(file.get_name(), "f.bin");
    EXPECT_EQ(file.get_attr().size, 0u);

    Bytes hello = bytes_of("hello world");
    auto written = run(storage_->write(file, 1, 0, hello));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, hello.size());
    Bytes patch = bytes_of("W");
    // Replaces the single byte at offset 6 and leaves the length at 11.
    ASSERT_TRUE(run(storage_->write(file, 1, 6, patch)));

    struct ReadCase {
        std::uint64_t offset;
        std::uint64_t length;
        std::string expected;
    };
    // A read is cut at the end of the file: 100 bytes asked at offset 6 give the 5 that are left.
    // Starting at the end or beyond it gives an empty result, not an error.
    for (const auto& c : std::vector<ReadCase>{{0, 11, "hello World"},
                                               {6, 100, "World"},
                                               {11, 5, ""},
                                               {50, 5, ""},
                                               {0, 0, ""},
                                               {2, 3, "llo"}}) {
        auto read = run(storage_->read(file, 1, c.offset, c.length));
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(read->begin(), read->end()), c.expected) << c.offset;
    }
    // A huge length asks for no more memory than the file holds.
    auto huge = run(storage_->read(file, 1, 0, ~std::uint64_t{0} >> 1));
    ASSERT_TRUE(huge);
    // The length asked for was 2^63 - 1, the largest that fits a signed 64-bit number.
    EXPECT_EQ(huge->size(), 11u);

    // Truncating to 16 makes the 11-byte file longer. Reading from offset 8 gives the last three
    // letters and five zero bytes.
    ASSERT_TRUE(run(storage_->truncate(file, 1, 16, 0)));
    auto extended = run(storage_->read(file, 1, 8, 100));
    ASSERT_TRUE(extended);
    EXPECT_EQ(*extended, (Bytes{'r', 'l', 'd', 0, 0, 0, 0, 0}));
    ASSERT_TRUE(run(storage_->truncate(file, 1, 5, 0)));
    EXPECT_EQ(fs::file_size(root_ / "f.bin"), 5u);

    ASSERT_TRUE(run(storage_->flush_file(file, 1)));
    // Flushing keeps the handle registered; only the close below takes it out.
    EXPECT_NE(storage_->open_handle(1), nullptr);
    ASSERT_TRUE(run(storage_->close_file(file, 1)));
    EXPECT_EQ(storage_->open_handle(1), nullptr);
    // The first close forgot the handle, so a second one is an error and is not silently accepted.
    auto second = run(storage_->close_file(file, 1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), cloudapi::kit::CoreError(ErrorKind::NotFound, "close file fh 1 not found"));
    EXPECT_EQ(read_file(root_ / "f.bin"), "hello");
}

// Handle 99 is never opened, so each call has to reach the file by its path. The content goes from
// abcdef to abXYef, and truncating to 3 leaves abX.
TEST_F(LocalFsFiles, UnregisteredHandlesOpenThePath) {
    write_file(root_ / "plain.txt", "abcdef");
    auto file = file_at("plain.txt");
    Bytes xy = bytes_of("XY");
    auto written = run(storage_->write(file, 99, 2, xy));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 2u);
    auto read = run(storage_->read(file, 99, 0, 6));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes_of("abXYef"));
    ASSERT_TRUE(run(storage_->truncate(file, 99, 3, 0)));
    ASSERT_TRUE(run(storage_->flush_file(file, 99)));
    // Takes an offset and a length but no handle: from offset 1, only two of the ten bytes asked
    // for are there.
    auto lazy = run(storage_->lazy_read(file, 1, 10));
    ASSERT_TRUE(lazy);
    EXPECT_EQ(*lazy, bytes_of("bX"));

    // Opening by path for a write does not create the file, so a stale entry cannot bring a
    // deleted file back.
    auto missing = run(storage_->write(file_at("absent"), 99, 0, xy));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(root_ / "absent"));
}

// Opening a folder succeeds but registers nothing. Closing it therefore has to succeed without a
// handle, where a file would give NotFound.
TEST_F(LocalFsFiles, FoldersAreNeitherOpenedNorClosed) {
    fs::create_directories(root_ / "dir");
    auto dir = folder_at("dir");
    ASSERT_TRUE(run(storage_->open_file(dir, 5, 0)));
    EXPECT_EQ(storage_->open_handle(5), nullptr);
    auto read = run(storage_->read(dir, 5, 0, 10));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Io);
    ASSERT_TRUE(run(storage_->close_file(dir, 5)));
    // The two ways of reading refuse a folder with different errors: read gives Io, lazy_read
    // gives NotRegulaFile.
    auto lazy = run(storage_->lazy_read(dir, 0, 1));
    ASSERT_FALSE(lazy);
    EXPECT_EQ(lazy.error(), cloudapi::kit::CoreError(ErrorKind::NotRegulaFile,
                                                "lazy_read error: / is not a regular file"));
}

TEST_F(LocalFsFiles, AFailedWriteIsAnErrorNotTheFullLength) {
    write_file(root_ / "ro.txt", "data");
    auto file = file_at("ro.txt");
    // Flags 0 open the file for reading only, so the write below has to fail.
    ASSERT_TRUE(run(storage_->open_file(file, 3, 0)));
    Bytes more = bytes_of("more");
    // The registered handle decides, even though the file itself is writable: a write that fell
    // back to the path would succeed and change the data.
    auto written = run(storage_->write(file, 3, 0, more));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read_file(root_ / "ro.txt"), "data");
    ASSERT_TRUE(run(storage_->close_file(file, 3)));
}

// The cases show what the flag values do: 0x2 refuses an absent file, 0x102 creates it, 0x202
// empties an existing one, and 0x9 makes writes go to the end.
TEST_F(LocalFsFiles, OpenFlagsDecideCreationTruncationAndAppend) {
    auto absent = file_at("absent.txt");
    auto refused = run(storage_->open_file(absent, 1, 0x2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    ASSERT_TRUE(run(storage_->open_file(absent, 1, 0x102)));
    EXPECT_TRUE(fs::exists(root_ / "absent.txt"));

    write_file(root_ / "t.txt", "0123456789");
    auto t = file_at("t.txt");
    ASSERT_TRUE(run(storage_->open_file(t, 2, 0x202)));
    EXPECT_EQ(fs::file_size(root_ / "t.txt"), 0u);

    write_file(root_ / "a.txt", "start");
    auto a = file_at("a.txt");
    ASSERT_TRUE(run(storage_->open_file(a, 3, 0x9)));
    Bytes tail = bytes_of("+end");
    // The offset 0 passed here has no effect on an appending handle: the text lands after "start".
    ASSERT_TRUE(run(storage_->write(a, 3, 0, tail)));
    EXPECT_EQ(read_file(root_ / "a.txt"), "start+end");
    for (std::uint64_t fh : {1, 2, 3}) {
        ASSERT_TRUE(run(storage_->close_file(fh == 1 ? absent : fh == 2 ? t : a, fh)));
    }
}

TEST_F(LocalFsFiles, ConcurrentWritesThroughOneHandleAllLand) {
    auto created = run(storage_->create_file(*root_entry_, "c.bin", 8, 0x102, false));
    ASSERT_TRUE(created);
    const cloudapi::vfs::entry::Entry& file = **created;
    constexpr int kWriters = 32;
    std::vector<Bytes> chunks;
    for (int i = 0; i < kWriters; ++i) {
        // Each chunk is 100 equal letters; after z they start again, so chunk 26 is made of a's
        // like chunk 0.
        chunks.push_back(Bytes(100, static_cast<std::uint8_t>('a' + i % 26)));
    }
    // Writes issued from several threads at once through the same handle.
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            // Chunk i covers the bytes from i * 100 to i * 100 + 99. The ranges do not overlap, so
            // the order of the writes does not matter, but a file position shared between threads
            // would put chunks in the wrong place.
            auto w = run(storage_->write(file, 8, static_cast<std::uint64_t>(i) * 100, chunks[i]));
            EXPECT_TRUE(w);
        });
    }
    for (auto& t : threads) t.join();
    std::string content = read_file(root_ / "c.bin");
    // 32 chunks of 100 bytes make 3200. The size has to be right before the loop below cuts the
    // content into pieces.
    ASSERT_EQ(content.size(), 100u * kWriters);
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(content.substr(i * 100, 100), std::string(100, 'a' + i % 26)) << i;
    }
    ASSERT_TRUE(run(storage_->close_file(file, 8)));
}

TEST_F(LocalFsFiles, ConcurrentReadsThroughOneHandleGetTheirOwnBytes) {
    // Odd-sized, so that some reads end at the end of the file.
    constexpr std::size_t kSize = (3 << 20) + 4099;
    std::string content(kSize, '\0');
    // A fixed seed gives the same content in each run, and random bytes make a read from a wrong
    // offset show up.
    std::mt19937 random(12345);
    for (char& c : content) c = static_cast<char>(random());
    write_file(root_ / "big.bin", content);
    auto file = file_at("big.bin");
    ASSERT_TRUE(run(storage_->open_file(file, 6, 0)));

    // Many reads of one handle at once, each at its own offset; halfway the
    // handle is closed under them. A read that holds the handle keeps its
    // descriptor, later ones open the path: every read gets its bytes.
    constexpr int kReaders = 16;
    constexpr int kReadsEach = 24;
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            // Seeded with the reader's number, so each thread has its own repeatable series of
            // offsets and lengths.
            std::mt19937_64 pick(static_cast<std::uint64_t>(r));
            for (int i = 0; i < kReadsEach; ++i) {
                // Up to 99 bytes past the end of the file, so some reads may start where there is
                // nothing.
                const std::uint64_t offset = pick() % (kSize + 100);
                // Between 1 and 307200 bytes.
                const std::uint64_t length = 1 + pick() % (300 << 10);
                auto got = run(storage_->read(file, 6, offset, length));
                // Counted before the result is checked. If failed reads were left out, the main
                // thread could wait forever for the halfway mark.
                ++done;
                if (!got) {
                    ADD_FAILURE() << offset << "+" << length << ": " << got.error().display();
                    continue;
                }
                // substr throws when the offset is beyond the end, hence the test; a length that
                // runs past the end is simply cut, just as the read should be.
                const std::string expected =
                    offset < kSize ? content.substr(offset, length) : std::string();
                // Compared as a plain bool, so that a failure prints the sizes and not up to 300
                // KiB of random bytes.
                EXPECT_TRUE(std::string(got->begin(), got->end()) == expected)
                    << offset << "+" << length << " gave " << got->size() << " bytes";
            }
        });
    }
    while (done.load() < kReaders * kReadsEach / 2) std::this_thread::yield();
    // Reached once at least 192 of the 384 reads are counted, with no wait for those still
    // running.
    EXPECT_TRUE(run(storage_->close_file(file, 6)));
    // A lookup no longer finds the handle, even if a running read still holds on to it.
    EXPECT_EQ(storage_->open_handle(6), nullptr);
    for (auto& t : readers) t.join();
    EXPECT_EQ(done.load(), kReaders * kReadsEach);
}

TEST_F(LocalFsFiles, AReadAfterCloseNoLongerReachesTheClosedFile) {
    write_file(root_ / "gone.txt", "still here");
    auto file = file_at("gone.txt");
    ASSERT_TRUE(run(storage_->open_file(file, 4, 0)));
    // The open file outlives its name: reads through the handle still work.
    fs::remove(root_ / "gone.txt");
    // Offset 6 skips "still " and leaves "here". The name is already gone, so only the open
    // descriptor can supply these bytes.
    auto open_read = run(storage_->read(file, 4, 6, 100));
    ASSERT_TRUE(open_read) << open_read.error().display();
    EXPECT_EQ(*open_read, bytes_of("here"));

    // Once closed, the handle is gone and the path opens nothing.
    ASSERT_TRUE(run(storage_->close_file(file, 4)));
    // Falls back to the path as any unregistered handle does, but here the name was removed, so it
    // fails.
    auto after = run(storage_->read(file, 4, 0, 10));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::Io);
}

// Points the temp folder of the system settings at a path inside the test's own folder, and puts
// the old value back afterwards. The setting is shared by the whole process, so later tests would
// otherwise write into a deleted folder.
class LocalFsTempFiles : public LocalFsFixture {
protected:
    void SetUp() override {
        // Has to run first, because base_ is used on the next line.
        LocalFsFixture::SetUp();
        // Neither level exists yet, so the storage itself has to create the folders.
        temp_ = base_ / "not-yet" / "temp";
        // Read before the update below, which overwrites it.
        saved_ = cloudapi::settings::get_system_settings().temp_file_location;
        cloudapi::settings::update_system_settings([&](cloudapi::settings::SystemSettings& s) {
            s.temp_file_location = temp_;
        });
        local_ = cloudapi::storages::get_local_fs_api();
    }
    void TearDown() override {
        // Restored before the base class clears up, so the setting does not point into a folder
        // that is being removed.
        cloudapi::settings::update_system_settings([&](cloudapi::settings::SystemSettings& s) {
            s.temp_file_location = saved_;
        });
        LocalFsFixture::TearDown();
    }
    fs::path temp_;
    fs::path saved_;
    cloudapi::vfs::provider::SharedProvider local_;
};

TEST_F(LocalFsTempFiles, CreatesTheFolderAndANewUuidFileUnderTheHandle) {
    auto first = run(local_->create_tmp_local_file(11, 0x102));
    ASSERT_TRUE(first) << first.error().display();
    const std::string name = (*first)->get_name();
    // A UUID is 36 characters long in its 8-4-4-4-12 form. Stopping here on a mismatch also keeps
    // name[14] within range.
    ASSERT_EQ(name.size(), 36u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // The first digit of the third group holds the UUID version; 4 stands for a random one.
    EXPECT_EQ(name[14], '4');
    EXPECT_EQ((*first)->get_id(), (temp_ / name).string());
    EXPECT_EQ((*first)->api_name(), "LocalFsAPI");
    // This account's root is the whole file system, so its ids are ordinary absolute paths.
    EXPECT_EQ((*first)->api_user(), "/");
    EXPECT_TRUE(fs::exists(temp_ / name));

    Bytes data = bytes_of("temp data");
    ASSERT_TRUE(run(local_->write(**first, 11, 0, data)));
    // Uses handle 11 again without closing it first, which moves the handle to the new file.
    auto second = run(local_->create_tmp_local_file(11, 0x102));
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->get_name(), name);
    // The handle now belongs to the second file; both stay on disk.
    auto through_handle = run(local_->read(**first, 11, 0, 100));
    ASSERT_TRUE(through_handle);
    // The entry passed names the first file, but the handle decides what is read, and the second
    // file is still empty.
    EXPECT_TRUE(through_handle->empty());
    EXPECT_EQ(read_file(temp_ / name), "temp data");
    EXPECT_TRUE(fs::exists(temp_ / (*second)->get_name()));
    ASSERT_TRUE(run(local_->close_file(**second, 11)));
    ASSERT_TRUE(run(local_->delete_entry(**first, true)));
    EXPECT_FALSE(fs::exists(temp_ / name));
}

// The name is new each time, so without creation there is nothing to open. The failed call must
// not leave handle 12 registered either.
TEST_F(LocalFsTempFiles, WithoutTheCreateFlagThereIsNoFile) {
    auto refused = run(local_->create_tmp_local_file(12, 0x2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    // The shared pointer has the general provider type; open_handle is reached through the
    // concrete one.
    EXPECT_EQ(std::static_pointer_cast<cloudapi::storages::LocalFsAPI>(local_)->open_handle(12),
              nullptr);
}

TEST_F(LocalFsTempFiles, LoadingAnExistingFile) {
    write_file(temp_ / "kept", "123456");
    auto loaded = run(local_->load_tmp_local_file((temp_ / "kept").string()));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ((*loaded)->get_name(), "kept");
    EXPECT_EQ((*loaded)->get_attr().size, 6u);
    EXPECT_TRUE((*loaded)->is_file());
    EXPECT_EQ((*loaded)->api_user(), "/");

    // A folder and a missing path are both NotFound, so only the message tells them apart. The
    // whole error is compared for that reason.
    auto folder = run(local_->load_tmp_local_file(temp_.string()));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(),
              cloudapi::kit::CoreError(ErrorKind::NotFound,
                                  "load_tmp_local_file " + temp_.string() + " is a directory"));
    auto missing = run(local_->load_tmp_local_file((temp_ / "nope").string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              cloudapi::kit::CoreError(ErrorKind::NotFound, "load_tmp_local_file " +
                                                           (temp_ / "nope").string() +
                                                           " not found"));
}

}  // namespace
