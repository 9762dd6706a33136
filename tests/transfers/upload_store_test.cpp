// The stored form of a task and the upload store "tavrin.db": the byte
// layout, refused records, saves, removals and when the file is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "settings/kv_store.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/upload_record.hpp"
#include "transfer_fixture.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::main_runtime;
using cloudapi::settings::KvStore;
using cloudapi::transfers::queue::ByteRanges;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskOwner;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferManager;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::add_upload_task_and_save;
using cloudapi::transfers::queue::decode_upload_record;
using cloudapi::transfers::queue::encode_upload_record;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using testing::TransferFixture;

// Puts the low byte first: le(258, 8) gives 02 01 and then six zero bytes. `bytes` must not exceed
// 8, since shifting a 64-bit value by 64 or more is undefined, and a value too wide for `bytes`
// loses its high bytes without notice.
std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}
// A string is its byte length in eight bytes, then its bytes with no terminator, so text("/r")
// takes 10 bytes.
std::string text(const std::string& value) { return le(value.size(), 8) + value; }

// Fills the optional fields but leaves stored_folder empty. The tail and the offset worked out in
// the tests below depend on these exact strings: a longer owner path, for instance, would move the
// byte that the bad owner case changes.
UploadTask full_record() {
    UploadTask record;
    record.source = UploadSource{UploadSource::SourcePath, "/tmp/t"};
    record.parent_path = "/a";
    record.name = "b.txt";
    record.size = 10;
    record.stored_name = "s";
    record.upload_info_string = "{}";
    record.shadow_id = "id";
    record.filled_ranges = ByteRanges{{0, 4}, {6, 9}};
    record.owner = TaskOwner{TaskOwner::Backup, "/src", "/src/b.txt"};
    return record;
}

TEST(UploadRecord, TheLayoutIsFixedWidthLittleEndianInDeclarationOrder) {
    UploadTask bare;
    bare.source = UploadSource{UploadSource::RemotePath, "/r"};
    bare.parent_path = "/p";
    bare.name = "n";
    bare.size = 258;
    // Copy is written as 1 and RemotePath as 2, in four bytes each. 258 needs two bytes, so a
    // swapped byte order would show. The five zero bytes are the empty tags of stored_name,
    // upload_info_string, shadow_id, filled_ranges and owner; an absent stored_folder adds no
    // sixth.
    const std::string expected = le(1, 4) + le(2, 4) + text("/r") + text("/p") + text("n") +
                                 le(258, 8) + std::string(5, '\0');
    auto encoded = encode_upload_record(TaskKind::Copy, bare);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected);

    const UploadTask full = full_record();
    auto bytes = encode_upload_record(TaskKind::Upload, full);
    ASSERT_TRUE(bytes);
    // Starts at the tag of the ranges: a count of 2, the pairs 0-4 and 6-9 as eight-byte numbers,
    // then the owner's tag, its kind Backup as 1 and its two paths.
    const std::string tail = std::string("\x01", 1) + le(2, 8) + le(0, 8) + le(4, 8) + le(6, 8) +
                             le(9, 8) + std::string("\x01", 1) + le(1, 4) + text("/src") +
                             text("/src/b.txt");
    EXPECT_TRUE(bytes->ends_with(tail));
    // The first extra byte is 't' (0x74) and not the tag 1, so the decoder has to end at the owner
    // and report no stored folder; otherwise the comparison with `full` would fail.
    auto decoded = decode_upload_record(*bytes + "trailing");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, TaskKind::Upload);
    EXPECT_EQ(decoded->second, full);
}

// A file of an encrypted folder names its stored folder after the last
// field, where a record without one ends as before.
TEST(UploadRecord, ASealedFilesStoredFolderFollowsTheLastField) {
    UploadTask sealed = full_record();
    sealed.parent_path = "/dav/vault";
    sealed.name = "x.tvcrypto";
    // Encoded before stored_folder is set, so that the comparison below shows the field only
    // appending a tag and a string. Decoding `before` then shows that a record ending at the owner
    // is still accepted.
    const std::string before = *encode_upload_record(TaskKind::Upload, sealed);
    sealed.stored_folder = "/dav/y.tvcrypto";
    auto bytes = encode_upload_record(TaskKind::Upload, sealed);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, before + std::string("\x01", 1) + text("/dav/y.tvcrypto"));
    auto decoded = decode_upload_record(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->second, sealed);
    auto older = decode_upload_record(before);
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->second.stored_folder);
}

TEST(UploadRecord, DamagedValuesAreRefused) {
    const std::string good = *encode_upload_record(TaskKind::Upload, full_record());
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Enum values are stored low byte first, so changing byte 0 makes the kind 2, and changing
    // byte 4, where the next four-byte field starts, makes the source 3. Each is one more than the
    // value the layout test writes for Copy and RemotePath.
    std::string bad_kind = good;
    bad_kind[0] = 2;
    std::string bad_source = good;
    bad_source[4] = 3;
    // The length in front of the string is right and the rest is well formed, which leaves 0xff, a
    // byte that occurs in no UTF-8 text, as the reason to refuse.
    std::string bad_utf8 = le(0, 4) + le(0, 4) + text("\xff") + text("/p") + text("n") + le(0, 8) +
                           std::string(5, '\0');
    std::string bad_tag = le(0, 4) + le(0, 4) + text("/t") + text("/p") + text("n") + le(0, 8) +
                          std::string("\x02", 1);
    // Three empty tags lead to the ranges, whose count claims 2^60 pairs with no bytes behind it.
    // At 16 bytes a pair that makes 2^64, which wraps to 0 in 64 bits, so a length check by plain
    // multiplication would let it pass.
    std::string huge_count = le(0, 4) + le(0, 4) + text("/t") + text("/p") + text("n") + le(0, 8) +
                             std::string(3, '\0') + std::string("\x01", 1) + le(1ULL << 60, 8);
    std::string bad_owner = good;
    // Counted from the end: 4 bytes of owner kind, 12 for text("/src") (8 + 4) and 18 for
    // text("/src/b.txt") (8 + 10). The index is thus the low byte of the kind, which goes from 1
    // to 2.
    bad_owner[good.size() - (4 + 12 + 18)] = 2;
    const std::vector<Case> cases = {
        {"kind 2", bad_kind},        {"source 3", bad_source},
        {"not UTF-8", bad_utf8},     {"option tag 2", bad_tag},
        {"short", good.substr(0, good.size() - 1)},
        {"range count", huge_count}, {"owner 2", bad_owner},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto decoded = decode_upload_record(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().kind(), ErrorKind::FixedWidthCodecError) << c.name;
    }
}

class UploadStore : public TransferFixture {
protected:
    // Gives 0 when stat fails, as for a missing file. Comparing inodes tells a file that was
    // replaced from one left alone, even where the content would be the same.
    static ino_t inode_of(const std::filesystem::path& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
};

TEST_F(UploadStore, ABackupOwnerWithAPathThatIsNotUtf8IsNotStored) {
    UploadTask record = full_record();
    record.owner->first = "/src\xff";
    auto saved = manager_->save_upload_record("/a/b.txt", TaskKind::Copy, record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              CoreError(ErrorKind::KeyValueStoreError, "path contains invalid UTF-8 characters"));
    EXPECT_TRUE(manager_->stored_records().empty());
}

TEST_F(UploadStore, SavesReplaceAndDumpsWriteOnlyWhenSomethingChanged) {
    UploadTask record = full_record();
    ASSERT_TRUE(manager_->save_upload_record("/a/b.txt", TaskKind::Upload, record));
    record.size = 11;
    ASSERT_TRUE(manager_->save_upload_record("/a/b.txt", TaskKind::Upload, record));
    ASSERT_EQ(manager_->stored_records().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(store_path()));

    ASSERT_TRUE(manager_->dump_upload_db());
    EXPECT_FALSE(manager_->is_upload_db_dirty());
    const ino_t written = inode_of(store_path());
    // Zero would mean that stat failed, and two failed calls would compare equal below and hide a
    // missing file.
    ASSERT_NE(written, 0u);
    ASSERT_TRUE(manager_->dump_upload_db());
    EXPECT_EQ(inode_of(store_path()), written);

    // The second removal finds nothing and says so. The first one changed the store, so the next
    // dump has to replace the file although no record is left to write.
    EXPECT_TRUE(manager_->remove_upload_record("/a/b.txt"));
    EXPECT_FALSE(manager_->remove_upload_record("/a/b.txt"));
    ASSERT_TRUE(manager_->dump_upload_db());
    EXPECT_NE(inode_of(store_path()), written);

    restart();
    EXPECT_TRUE(manager_->stored_records().empty());
}

TEST_F(UploadStore, UploadInfoReachesOnlyTheFirstTaskOfTheEntryInQueueOrder) {
    const EntryPtr entry = written_file("a.bin", "0123456789");
    // Both tasks share one entry but have their own paths, /q/x and /q/y, so they are stored under
    // separate keys and the entry id alone cannot tell them apart.
    auto make = [&](const std::string& name) {
        UploadTask record;
        record.source = UploadSource{UploadSource::SourcePath, "/t/" + name};
        record.parent_path = "/q";
        record.name = name;
        return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, record, entry,
                                              TaskStatus::Pause, 0);
    };
    const auto first = make("x");
    const auto second = make("y");
    manager_->insert_transfer_task(first);
    manager_->insert_transfer_task(second);
    ASSERT_EQ(manager_->get_task_count(), 2u);

    manager_->update_upload_info_in_db("no such id");
    EXPECT_FALSE(first->get_upload_record().upload_info_string);

    entry->set_optional_text(TextCell::UploadInfo, "{\"offset\":3}");
    manager_->update_upload_info_in_db(entry->get_id());
    EXPECT_EQ(first->get_upload_record().upload_info_string, "{\"offset\":3}");
    EXPECT_FALSE(second->get_upload_record().upload_info_string);
    ASSERT_TRUE(manager_->dump_upload_db());
    restart();
    for (const auto& [key, value] : manager_->stored_records()) {
        auto stored = decode_upload_record(value);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->second.upload_info_string.has_value(), key == "/q/x") << key;
    }
    manager_->insert_transfer_task(first);
    manager_->insert_transfer_task(second);

    // Entry-less tasks are never matched by an entry id.
    manager_->insert_transfer_task(std::make_shared<TransferTask>(
        ProcessInfo{}, TaskKind::Copy, full_record(), nullptr, TaskStatus::Pause, 0));
    // All three tasks stay, as an empty id must not match the task without an entry. The next
    // removal takes both tasks of the entry, 3 - 2 = 1, and leaves nothing dirty without a dump
    // call here, so the removal itself has to reach the file.
    manager_->remove_transfer_task("", true);
    EXPECT_EQ(manager_->get_task_count(), 3u);
    manager_->remove_transfer_task(entry->get_id(), true);
    EXPECT_EQ(manager_->get_task_count(), 1u);
    EXPECT_FALSE(manager_->is_upload_db_dirty());
    restart();
    ASSERT_EQ(manager_->stored_records().size(), 1u);
    EXPECT_EQ(manager_->stored_records()[0].first, "/a/b.txt");
}

}  // namespace
}  // namespace cloudapi

namespace cloudapi {
namespace {

// Queuings that arrive while the store's file is written share the next
// write, and each returns only once the file holds its record.
TEST_F(UploadStore, QueuedUploadsReachTheFileBeforeTheQueuingReturnsAndShareWrites) {
    constexpr int kFiles = 64;
    std::vector<EntryPtr> entries;
    for (int i = 0; i < kFiles; ++i)
        entries.push_back(written_file("f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    // Shared ownership keeps the counters alive for coroutines that still run if the wait below
    // times out and the test body returns early.
    auto missing = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    const std::filesystem::path file = store_path();
    for (const EntryPtr& entry : entries) {
        // The lambda captures nothing because captures live in the lambda object, which is gone
        // after each loop turn, while a coroutine's parameters are copied into its frame. The
        // manager goes in by reference and must outlive the coroutines.
        auto queue = [](TransferManager& manager, EntryPtr entry, std::filesystem::path file,
                        std::shared_ptr<std::atomic<int>> missing,
                        std::shared_ptr<std::atomic<int>> done) -> Task<void> {
            co_await add_upload_task_and_save(manager, entry, ProcessInfo{}, false);
            const std::string key = "/" + entry->get_name();
            // Loads the file afresh, since the manager's memory could hold a record that was not
            // yet written. `missing` is raised before `done`, so once `done` reaches 64 no late
            // miss can follow.
            if (!KvStore::load_or_create(file).contains(key)) missing->fetch_add(1);
            done->fetch_add(1);
        };
        main_runtime().spawn(queue(*manager_, entry, file, missing, done));
    }
    ASSERT_TRUE(eventually([&] { return done->load() == kFiles; }));
    EXPECT_EQ(missing->load(), 0);
    EXPECT_EQ(KvStore::load_or_create(file).size(), static_cast<std::size_t>(kFiles));
    EXPECT_GE(manager_->dump_count(), 1u);
    // With 64 records in the file, at most 63 writes mean that at least two queuings shared one.
    EXPECT_LT(manager_->dump_count(), static_cast<std::uint64_t>(kFiles));
    EXPECT_FALSE(manager_->is_upload_db_dirty());
}

}  // namespace
}  // namespace cloudapi
