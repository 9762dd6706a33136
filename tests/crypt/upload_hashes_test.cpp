// Content digests for uploads, read through the entry layer from files of a
// real local folder account and checked against digests computed here in
// one piece with OpenSSL: MD5, SHA-1, the segment hash, slice MD5 lists and
// summaries, the SHA-1 of a range, the cache and its reset, linked entries
// and the progress reported to the upload's task.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>

#include "transfers/queue/hash_reset.hpp"
#include "crypt/password_cipher.hpp"
#include "localfs/localfs_fixture.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hashes.hpp"

namespace cloudapi {

using cloudapi::crypt::base64_encode;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::ErrorKind;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::prepare_upload_source;
using cloudapi::transfers::queue::reset_entry_hashes;
using cloudapi::transfers::queue::segment_hash_size;
using cloudapi::transfers::queue::sha1_hex_of_range;
using cloudapi::transfers::queue::slice_md5_list;
using cloudapi::transfers::queue::slice_md5_summary;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::HashKind;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The product alone would repeat every 256 bytes, making all 262144-byte segments equal and hiding
// a swapped or repeated one. The quotient shifts the pattern by one every 7919 bytes: at i = 7919
// the byte is 78, where the product alone gives 77.
Bytes hash_pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 7919) & 0xFF);
    return out;
}

// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, 16 bytes
// for MD5 and 20 for SHA-1.
Bytes digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

// Each byte takes two digits, so 0x0A becomes "0a" or "0A" and never loses its leading zero. The
// case matters because the digests under test are compared as text, and some of them are upper
// case.
std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
    std::string out;
    for (const auto b : bytes) out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
    return out;
}

class UploadHashes : public LocalFsFixture {
protected:
    // Writes the content below the account's root and describes it with an entry. The entry's size
    // is set here once, so a test that rewrites the file later does not change what the entry
    // says.
    EntryPtr file(const std::string& name, const Bytes& content) {
        write_file(root_ / name, std::string(content.begin(), content.end()));
        auto entry = std::make_shared<Entry>(file_at(name));
        entry->set_size(content.size());
        entry->set_parent(*root_entry_);
        return entry;
    }

    // The record copies the entry's name and size, so the entry must have its size before this is
    // called.
    std::shared_ptr<TransferTask> task_for(const EntryPtr& entry) {
        UploadTask record;
        record.parent_path = "/acct";
        record.name = entry->get_name();
        record.size = entry->get_size();
        return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, record, entry, TaskStatus::Inqueue, 0);
    }

    // Uses a new task for each call, so no progress is carried over. A failure is recorded with
    // its error text and yields an empty string, which makes the caller's comparison fail too
    // instead of reading a missing value.
    std::string hash(const EntryPtr& entry, HashKind kind) {
        auto task = task_for(entry);
        auto text = run(prepare_upload_source(entry, kind, *task));
        EXPECT_TRUE(text) << text.error().display();
        return text ? *text : std::string();
    }
};

TEST_F(UploadHashes, DigestsOfWholeFilesAndSegments) {
    // The sizes cover an empty file, a single byte, one full segment with a tail of 37856 bytes,
    // and 64 full segments with a tail of 5 bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}, std::size_t{16777216 + 5}}) {
        SCOPED_TRACE(size);
        const Bytes content = hash_pattern(size);
        const auto entry = file("f" + std::to_string(size), content);
        EXPECT_EQ(hash(entry, HashKind::Md5), hex(digest(EVP_md5(), content), false));
        EXPECT_EQ(hash(entry, HashKind::Sha1), hex(digest(EVP_sha1(), content), false));
        Bytes segments;
        // The segment hash is the SHA-1 of the raw SHA-1 digests of the segments, joined in file
        // order: 300000 bytes give two digests, so 40 bytes are hashed again. The step can be
        // fixed at 262144 since every size here is far below the first threshold of
        // segment_hash_size. An empty file has no segments and gives the SHA-1 of no bytes.
        for (std::size_t at = 0; at < size; at += 262144) {
            const auto one = digest(EVP_sha1(), std::span(content).subspan(at, std::min<std::size_t>(262144, size - at)));
            segments.insert(segments.end(), one.begin(), one.end());
        }
        EXPECT_EQ(hash(entry, HashKind::PikPakSha1), hex(digest(EVP_sha1(), segments), true));
        // The MD5 was asked for first, so this also shows that the later SHA-1 and segment hashes
        // did not displace it.
        EXPECT_EQ(entry->get_hash(HashKind::Md5), hex(digest(EVP_md5(), content), false)) << "kept on the entry";
    }
}

TEST_F(UploadHashes, SegmentSizesFollowTheFileSize) {
    // Each pair of sizes sits on a threshold and one byte past it: 134217728 still has segments of
    // 262144, and 134217729 doubles them. Growth ends at 2097152, which holds up to the largest
    // 64-bit size.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 262144},         {134217728, 262144},  {134217729, 524288},   {268435456, 524288},
        {268435457, 1048576}, {536870912, 1048576}, {536870913, 2097152}, {UINT64_MAX, 2097152},
    };
    for (const auto& [size, segment] : cases) EXPECT_EQ(segment_hash_size(size), segment) << size;
}

TEST_F(UploadHashes, CachedDigestsAreUsedUntilTheEntryIsReset) {
    const Bytes first = hash_pattern(1000);
    const auto entry = file("cached.bin", first);
    const std::string md5 = hash(entry, HashKind::Md5);
    // The new content has the same length as the old, so the size cannot give the change away.
    write_file(root_ / "cached.bin", std::string(1000, 'z'));
    EXPECT_EQ(hash(entry, HashKind::Md5), md5) << "the cached digest, without reading";
    // Only after the reset is the file read again, so the digest now matches the new content.
    reset_entry_hashes(*entry);
    EXPECT_EQ(hash(entry, HashKind::Md5), hex(digest(EVP_md5(), Bytes(1000, 'z')), false));
}

TEST_F(UploadHashes, ALinkedEntryIsHashedAndBothKeepTheDigest) {
    const Bytes content = hash_pattern(5000);
    const auto source = file("source.bin", content);
    // This test never writes elsewhere.bin, so the expected digest can only come from the linked
    // source file.
    const auto linking = std::make_shared<Entry>(file_at("elsewhere.bin"));
    linking->set_size(content.size());
    linking->set_linked_entry(*source);
    const std::string sha1 = hex(digest(EVP_sha1(), content), false);
    EXPECT_EQ(hash(linking, HashKind::Sha1), sha1);
    EXPECT_EQ(linking->get_hash(HashKind::Sha1), sha1);
    EXPECT_EQ(source->get_hash(HashKind::Sha1), sha1);
}

TEST_F(UploadHashes, ProgressIsReportedPerChunk) {
    // The size makes two full segments and a tail of 75712 bytes, which tells progress stored at
    // segment ends apart from progress stored at the end of the file.
    const auto entry = file("progress.bin", hash_pattern(600000));
    auto task = task_for(entry);
    ASSERT_TRUE(run(prepare_upload_source(entry, HashKind::PikPakSha1, *task)));
    // Segments end at 262144 and 524288; the end of the file is not stored.
    EXPECT_EQ(task->get_transferred_size(), 524288u);
}

TEST_F(UploadHashes, SliceListsAndSummaries) {
    constexpr std::uint64_t kSlice = 4096;
    struct Case {
        std::size_t size;
        std::size_t parts;
    };
    // One byte over a slice adds a second slice of one byte, an exact multiple adds no empty slice
    // at the end, and an empty file has no slices at all.
    for (const Case c : {Case{kSlice, 1}, Case{kSlice + 1, 2}, Case{3 * kSlice, 3}, Case{0, 0}}) {
        SCOPED_TRACE(c.size);
        const Bytes content = hash_pattern(c.size);
        const auto entry = file("s" + std::to_string(c.size), content);
        auto task = task_for(entry);
        auto list = run(slice_md5_list(entry, kSlice, *task));
        ASSERT_TRUE(list);
        auto summary = run(slice_md5_summary(entry, kSlice, *task));
        ASSERT_TRUE(summary);
        const std::string whole = hex(digest(EVP_md5(), content), false);
        EXPECT_EQ(list->whole_md5, whole);
        EXPECT_EQ(summary->whole_md5, hex(digest(EVP_md5(), content), true));
        ASSERT_EQ(list->slices.size(), c.parts);
        ASSERT_EQ(summary->part_md5_base64.size(), c.parts);
        std::string joined;
        for (std::size_t part = 0; part < c.parts; ++part) {
            // The last slice is cut to what remains: at 4097 bytes, part 1 starts at 4096 and
            // takes one byte.
            const auto slice = std::span(content).subspan(part * kSlice, std::min<std::size_t>(kSlice, c.size - part * kSlice));
            const Bytes md5 = digest(EVP_md5(), slice);
            EXPECT_EQ(list->slices[part], hex(md5, false));
            // The summary numbers its parts from 1 and holds the raw digest in base64, while the
            // list counts from 0 and holds lower-case hex.
            EXPECT_EQ(summary->part_md5_base64.at(static_cast<std::uint32_t>(part + 1)), base64_encode(md5));
            // The newline stands between the digests only; one after the last would change the MD5
            // taken over this text.
            if (part > 0) joined += "\n";
            joined += hex(md5, true);
        }
        // Above one slice, the result is the MD5 of the joined upper-case text: 4097 bytes give 32
        // + 1 + 32 = 65 characters to hash. At 4096 bytes or fewer it is the MD5 of the content
        // itself.
        const std::string expected_slice_md5 =
            c.size > kSlice ? hex(digest(EVP_md5(), text_bytes(joined)), true) : hex(digest(EVP_md5(), content), true);
        EXPECT_EQ(summary->slice_md5, expected_slice_md5);
        EXPECT_EQ(entry->get_hash(HashKind::Md5), whole);
    }
}

TEST_F(UploadHashes, RangesAndFailures) {
    const Bytes content = hash_pattern(10000);
    const auto entry = file("range.bin", content);
    // The range asks for 5000 bytes where 1000 are left, so it is cut at the end of the file.
    auto range = run(sha1_hex_of_range(entry, 9000, 5000));
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, hex(digest(EVP_sha1(), std::span(content).subspan(9000)), false));
    // A start past the end is no error: nothing is read and the digest is that of no bytes.
    auto past = run(sha1_hex_of_range(entry, 20000, 10));
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, hex(digest(EVP_sha1(), Bytes{}), false));

    std::filesystem::create_directories(root_ / "folder");
    const auto folder = std::make_shared<Entry>(folder_at("folder"));
    folder->set_parent(*root_entry_);
    auto task = task_for(folder);
    // The refusal must also leave no digest on the folder's entry, which the last check makes sure
    // of.
    auto refused = run(prepare_upload_source(folder, HashKind::Md5, *task));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::IsADirectory);
    EXPECT_FALSE(folder->get_hash(HashKind::Md5));
}

}  // namespace
}  // namespace cloudapi
