// Writing and resizing files inside an unlocked encrypted folder of a real
// local folder account: complete blocks are sealed at once, partial ones
// wait as plaintext until the close, reads see what was written before the
// close, the stored file decrypts on its own to the plaintext, and a file
// changed after a version may have been uploaded is sealed under a new
// header instead of reusing block nonces.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "storages/crypted/crypted_api.hpp"
#include "crypt/block_cipher.hpp"
#include "vfs/crypt/crypt_write.hpp"
#include "vfs/crypt/decrypting_read.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/write.hpp"
#include "localfs/localfs_fixture.hpp"
#include "kit/runtime.hpp"
#include "kit/task_group.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::TaskGroup;
using cloudapi::kit::VoidResult;
using cloudapi::kit::main_runtime;
using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::crypt::decrypt_file_name;
using cloudapi::vfs::crypt::get_plain_size;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::kLocalTmpFileOpenFlags;

namespace {

using Bytes = std::vector<std::uint8_t>;
using crypt::kBlockSize;
using crypt::kCipherBlockSize;
using crypt::kHeaderSize;

constexpr const char* kPassword = "vault password";

// Test data that differs from block to block. 131 * i repeats every 256 bytes, so without the i /
// 65536 term all blocks of 65536 bytes would be equal and swapped blocks would go unnoticed. With
// seed 7, byte 0 is 7 and byte 65536 is 8.
Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 65536) & 0xFF);
    return out;
}

// Pending block sizes by index.
std::map<std::uint64_t, std::size_t> pending_sizes(const CryptContext& file) {
    std::map<std::uint64_t, std::size_t> out;
    // Copies the sizes out inside the read callback, so callers compare a snapshot and hold no
    // access to the shared state.
    file.state->pending_blocks.with_read([&](const auto& blocks) {
        for (const auto& [index, block] : blocks) out[index] = block.size();
    });
    return out;
}

// Gives each test an unlocked folder on disk and helpers that drive the storage interface on
// handle 0. Helpers that return a value use EXPECT, since ASSERT works only in void functions;
// they hand back a result that the test itself wraps in ASSERT_TRUE to stop at the first failure.
class EncryptedWrites : public LocalFsFixture {
protected:
    void SetUp() override {
        // The base class has to run first: root_ and root_entry_ are used below.
        LocalFsFixture::SetUp();
        // The directory on disk carries the encrypted form of "vault". Unlocking the entry made
        // from it with the same password gives the view that the tests work on. A failed ASSERT
        // here keeps the test body from running.
        auto stored_name = crypt::encrypt_file_name("vault", kPassword);
        ASSERT_TRUE(stored_name);
        vault_dir_ = root_ / *stored_name;
        std::filesystem::create_directories(vault_dir_);
        auto stored = std::make_shared<Entry>(folder_at(*stored_name));
        // Both the stored entry and its view get the root as parent.
        stored->set_parent(*root_entry_);
        auto view = decrypt_file_name(stored, kPassword);
        ASSERT_TRUE(view);
        (*view)->set_parent(*root_entry_);
        vault_ = *view;
    }

    // A new file in the vault, as the drive creates it.
    EntryPtr create(const std::string& name) {
        // Tests write to the returned entry at once, so no open_file call is needed after
        // creation.
        auto made = run(vault_->get_api()->create_file(*vault_, name, 0, kLocalTmpFileOpenFlags, true));
        EXPECT_TRUE(made) << made.error().display();
        (*made)->set_parent(*vault_);
        return *made;
    }

    // Works for unlocked views only, because the context pointer is dereferenced unchecked.
    static const CryptContext& context_of(const EntryPtr& view) { return *view->get_crypt_context(); }

    std::filesystem::path stored_path(const EntryPtr& view) const {
        // The base entry holds the encrypted name that exists on disk; the view's own name is the
        // plain one.
        return vault_dir_ / context_of(view).base_entry.get_name();
    }

    std::string stored_bytes(const EntryPtr& view) const { return read_file(stored_path(view)); }

    // The stored file decrypted with nothing but the format's rules.
    static Bytes decrypt_stored(const std::string& stored) {
        EXPECT_GE(stored.size(), kHeaderSize);
        const Bytes all(stored.begin(), stored.end());
        // Everything needed to open the blocks comes from the password and the first kHeaderSize
        // bytes. No cached state of the storage is used, so this is an independent check of what
        // was written.
        auto info = crypt::crypt_info_from_header(kPassword, std::span(all).first(kHeaderSize));
        EXPECT_TRUE(info);
        Bytes plain;
        for (std::uint64_t index = 0;; ++index) {
            // Full blocks have a fixed stored size, so block n starts at kHeaderSize + n *
            // kCipherBlockSize. A file that is the header alone ends the loop at index 0 and gives
            // empty plaintext.
            const std::size_t at = kHeaderSize + index * kCipherBlockSize;
            if (at >= all.size()) break;
            // The last block may be shorter than the others, so its length is whatever remains.
            const std::size_t length = std::min<std::size_t>(kCipherBlockSize, all.size() - at);
            auto block = crypt::open_block(*info, std::span(all).subspan(at, length), index);
            EXPECT_TRUE(block) << "block " << index << " does not open";
            // Stops at the first bad block and returns what was decrypted so far, so the caller's
            // comparison with the full content fails as well.
            if (!block) break;
            plain.insert(plain.end(), block->begin(), block->end());
        }
        return plain;
    }

    VoidResult write(const EntryPtr& view, const Bytes& data, std::uint64_t offset) {
        auto written = run(view->get_api()->write(*view, 0, offset, data));
        if (!written) return reported(std::unexpected(written.error()));
        // A short write is recorded as a test failure, but the helper still returns success and
        // the test goes on.
        EXPECT_EQ(*written, data.size());
        return {};
    }

    VoidResult truncate(const EntryPtr& view, std::uint64_t size) {
        return reported(run(view->get_api()->truncate(*view, 0, size, 0)));
    }

    // Records the error text and passes the result on unchanged, so a failure is explained even
    // where the caller just checks for success.
    static VoidResult reported(VoidResult result) {
        if (!result) ADD_FAILURE() << result.error().display();
        return result;
    }
    VoidResult close(const EntryPtr& view) { return reported(run(view->get_api()->close_file(*view, 0))); }
    // Closes handle 0 and opens it again, as a second session on the file.
    VoidResult reopen(const EntryPtr& view) {
        auto closed = close(view);
        // Opening is skipped when the close failed, so the first error is the one reported.
        if (!closed) return closed;
        return reported(run(view->get_api()->open_file(*view, 0, kLocalTmpFileOpenFlags)));
    }
    VoidResult flush(const EntryPtr& view) { return reported(run(view->get_api()->flush_file(*view, 0))); }

    Bytes read_back(const EntryPtr& view) {
        // Asks for 10 bytes more than the file holds. The storage has to cut the read at the plain
        // size, or the comparison with the model fails on length.
        auto read = run(view->get_api()->read(*view, 0, 0, get_plain_size(context_of(view)) + 10));
        EXPECT_TRUE(read) << read.error().display();
        return read ? *read : Bytes{};
    }

    std::filesystem::path vault_dir_;
    EntryPtr vault_;
};

TEST_F(EncryptedWrites, ANewFileIsTheHeaderAloneUnderItsEncryptedName) {
    auto file = create("报告 😀.txt");
    EXPECT_EQ(file->get_name(), "报告 😀.txt");
    EXPECT_EQ(file->get_size(), 0u);
    EXPECT_EQ(file->get_api()->api_name(), "CryptedAPI");
    const std::string stored_name = context_of(file).base_entry.get_name();
    EXPECT_TRUE(stored_name.ends_with(".tvcrypto"));
    EXPECT_EQ(crypt::decrypt_name_text(stored_name, kPassword), std::string("报告 😀.txt"));
    const std::string stored = stored_bytes(file);
    ASSERT_EQ(stored.size(), kHeaderSize);
    // The header kept in memory must be the same bytes as the one on disk, since later blocks are
    // sealed with the cached one.
    const auto info = context_of(file).state->header_cache.get();
    ASSERT_TRUE(info);
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), Bytes(info->header.begin(), info->header.end()));
    ASSERT_TRUE(close(file));
    // Closing an empty file adds no block, not even an empty sealed one.
    EXPECT_TRUE(decrypt_stored(stored_bytes(file)).empty());
}

TEST_F(EncryptedWrites, BlocksAreSealedWhenCompleteAndPendingOtherwise) {
    // Each row states what is expected between the write and the close, when complete blocks are
    // on disk and the rest is held in memory.
    struct Case {
        const char* what;
        std::uint64_t start_size;  // written and closed first
        std::uint64_t offset;
        std::size_t length;
        std::map<std::uint64_t, std::size_t> pending;
        std::uint64_t stored_before_close;
        std::uint64_t plain_after;
    };
    // With blocks of 65536 bytes, one byte at offset 100000 makes 100001 bytes: block 0 is full of
    // zeros and sealed, and block 1 waits with 34465. In the last row 65530 bytes exist already;
    // of the 20 new ones, 6 complete block 0 and 14 start block 1. The stored size before the
    // close counts sealed blocks only.
    const Case cases[] = {
        {"10 bytes into a new file", 0, 0, 10, {{0, 10}}, kHeaderSize, 10},
        {"one whole block", 0, 0, kBlockSize, {}, kHeaderSize + kCipherBlockSize, kBlockSize},
        {"one byte far past the end", 0, 100000, 1, {{1, 100001 - kBlockSize}}, kHeaderSize + kCipherBlockSize,
         100001},
        {"20 bytes completing block 0", kBlockSize - 6, kBlockSize - 6, 20, {{1, 14}},
         kHeaderSize + kCipherBlockSize, kBlockSize + 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = create(std::string(c.what) + ".bin");
        Bytes model = pattern(c.start_size, 1);
        if (c.start_size > 0) {
            ASSERT_TRUE(write(file, model, 0));
            // Closing seals the short block 0. The next write then has to extend a block that
            // exists only in encrypted form, not one still pending.
            ASSERT_TRUE(reopen(file));
        }
        const Bytes data = pattern(c.length, 2);
        ASSERT_TRUE(write(file, data, c.offset));
        // The model fills a gap between the old end and the offset with zeros, which is what the
        // storage must read back and store.
        if (model.size() < c.offset + c.length) model.resize(c.offset + c.length, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(c.offset));

        EXPECT_EQ(pending_sizes(context_of(file)), c.pending);
        EXPECT_EQ(get_plain_size(context_of(file)), c.plain_after);
        EXPECT_EQ(std::filesystem::file_size(stored_path(file)), c.stored_before_close);
        EXPECT_EQ(read_back(file), model) << "reads see the written bytes before the close";

        ASSERT_TRUE(close(file));
        // The close has to seal and drop every pending block; the size and the independent
        // decryption below confirm that they reached the disk.
        EXPECT_TRUE(pending_sizes(context_of(file)).empty());
        EXPECT_EQ(std::filesystem::file_size(stored_path(file)), crypt::stored_size_for(model.size()));
        EXPECT_EQ(decrypt_stored(stored_bytes(file)), model);
    }
}

TEST_F(EncryptedWrites, ShrinkingCutsTheStoredFileAndKeepsAnEmptyPendingBlock) {
    auto file = create("shrink.bin");
    const Bytes data = pattern(200000);
    // 200000 bytes are three full blocks, sealed at once, and 3392 bytes pending in block 3.
    ASSERT_TRUE(write(file, data, 0));
    ASSERT_TRUE(truncate(file, 2 * kBlockSize));
    // Cutting to exactly two blocks drops pending block 3 and leaves an empty entry for block 2,
    // the one in which the file now ends.
    EXPECT_EQ((pending_sizes(context_of(file))), (std::map<std::uint64_t, std::size_t>{{2, 0}}));
    EXPECT_EQ(std::filesystem::file_size(stored_path(file)), kHeaderSize + 2 * kCipherBlockSize);
    ASSERT_TRUE(close(file));
    // The empty pending block adds nothing at the close, so the size is the same as before it.
    EXPECT_EQ(std::filesystem::file_size(stored_path(file)), kHeaderSize + 2 * kCipherBlockSize);
    EXPECT_EQ(decrypt_stored(stored_bytes(file)), Bytes(data.begin(), data.begin() + 2 * kBlockSize));

    // The same length again reads no header and changes nothing.
    context_of(file).state->header_cache.set(std::nullopt);
    ASSERT_TRUE(truncate(file, 2 * kBlockSize));
    EXPECT_FALSE(context_of(file).state->header_cache.get());
}

TEST_F(EncryptedWrites, RandomWritesAndResizesMatchAPlainModel) {
    auto file = create("model.bin");
    Bytes model;
    // The fixed seed gives the same sequence in each run, so a failing step can be repeated.
    std::mt19937 random(20261218);
    for (int step = 0; step < 60; ++step) {
        // One kind in five resizes, one writes up to two blocks, and the other three write 1 to
        // 300 bytes. Small writes exercise pending blocks, large ones the sealing of complete
        // blocks.
        const int kind = static_cast<int>(random() % 5);
        if (kind == 0) {
            const std::uint64_t size = random() % (3 * kBlockSize + 100);
            ASSERT_TRUE(truncate(file, size));
            model.resize(size, 0);
        } else {
            // The offset may lie up to half a block past the current end, so some writes leave a
            // gap that must read as zeros.
            const std::uint64_t offset = random() % (model.size() + kBlockSize / 2 + 1);
            const std::size_t length = 1 + random() % (kind == 1 ? 2 * kBlockSize : 300);
            const Bytes data = pattern(length, static_cast<std::uint8_t>(step));
            ASSERT_TRUE(write(file, data, offset));
            if (model.size() < offset + length) model.resize(offset + length, 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        // Steps 0, 7, 14 and so on start a new session, so later changes also meet content that
        // was closed before.
        if (step % 7 == 0) {
            ASSERT_TRUE(reopen(file));
        }
        // Comparing after each step names the first one that goes wrong; a single check at the end
        // could not.
        ASSERT_EQ(read_back(file), model) << "step " << step;
    }
    ASSERT_TRUE(close(file));
    EXPECT_EQ(decrypt_stored(stored_bytes(file)), model);
}

TEST_F(EncryptedWrites, AChangeAfterAnUploadableVersionResealsUnderANewHeader) {
    auto file = create("resealed.bin");
    Bytes model = pattern(150000);
    // 150000 bytes fill blocks 0 and 1 and leave 18928 bytes in block 2.
    ASSERT_TRUE(write(file, model, 0));
    ASSERT_TRUE(write(file, Bytes{9}, 3));  // same session: same header
    model[3] = 9;
    ASSERT_TRUE(flush(file));
    ASSERT_TRUE(reopen(file));
    // Taken after the flush and the reopen, so all blocks are sealed and this is a complete
    // version.
    const std::string before = stored_bytes(file);

    // Offset 70000 lies in block 1, at byte 4464. The plaintext of blocks 0 and 2 does not change,
    // which makes block 0 a good witness for resealing.
    ASSERT_TRUE(write(file, Bytes{1, 2, 3}, 70000));
    model[70000] = 1;
    model[70001] = 2;
    model[70002] = 3;
    ASSERT_TRUE(close(file));
    const std::string after = stored_bytes(file);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after.substr(0, 40), before.substr(0, 40)) << "a fresh salt and header nonce";
    // Block 0 holds the same plaintext as before, yet its cipher bytes differ:
    // no key and nonce pair is used for two contents.
    EXPECT_NE(after.substr(kHeaderSize, kCipherBlockSize), before.substr(kHeaderSize, kCipherBlockSize));
    EXPECT_EQ(decrypt_stored(after), model);
    // The content stays readable through the same view after the close, so the view has to use the
    // new header and not the one from before.
    EXPECT_EQ(read_back(file), model);
}

TEST_F(EncryptedWrites, ConcurrentWritesIntoOneBlockLoseNothing) {
    auto file = create("concurrent.bin");
    const auto storage = file->get_api();
    std::vector<Bytes> pieces;
    // Each piece has its own non-zero fill value, so a lost write shows up as zeros or as another
    // piece's value. All 3200 bytes lie in block 0, so the writes compete for the same pending
    // block.
    for (int i = 0; i < 32; ++i) pieces.push_back(Bytes(100, static_cast<std::uint8_t>(i + 1)));
    auto all = [&]() -> Task<VoidResult> {
        TaskGroup group(main_runtime());
        for (int i = 0; i < 32; ++i) {
            // The task lambda captures nothing and takes everything as parameters. Parameters are
            // copied into the coroutine's frame, whereas captures would die with the temporary
            // lambda at the end of the statement. The pointer to the piece stays valid because
            // pieces does not change and outlives the join.
            group.spawn([](vfs::provider::SharedProvider storage, EntryPtr file, const Bytes* piece, std::uint64_t offset)
                            -> Task<VoidResult> {
                auto written = co_await storage->write(*file, 0, offset, *piece);
                if (!written) co_return std::unexpected(written.error());
                co_return VoidResult{};
            }(storage, file, &pieces[i], static_cast<std::uint64_t>(i) * 100));
        }
        // Joining waits for the tasks before pieces goes out of use and passes on a failed write.
        co_return co_await group.join();
    };
    ASSERT_TRUE(run(all()));
    ASSERT_TRUE(close(file));
    const Bytes plain = decrypt_stored(stored_bytes(file));
    ASSERT_EQ(plain.size(), 3200u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(Bytes(plain.begin() + i * 100, plain.begin() + (i + 1) * 100), pieces[i]) << "piece " << i;
    }
}

TEST_F(EncryptedWrites, EntriesWithoutAContextRefuseEveryChange) {
    const Entry locked = file_at("whatever.tvcrypto");
    // The storage is fetched directly because a locked entry does not come with a view that leads
    // to it.
    const auto storage = storages::crypted::get_crypted_api();
    const CoreError base(ErrorKind::NotFound, "base file not found");
    const Bytes data{1};
    // The data is valid and the requests are small, so the missing context is the reason for each
    // refusal. The test fixes the same NotFound error for all of these operations.
    EXPECT_EQ(run(storage->write(locked, 0, 0, data)).error(), base);
    EXPECT_EQ(run(storage->truncate(locked, 0, 0, 0)).error(), base);
    EXPECT_EQ(run(storage->create_file(locked, "x", 0, 0, true)).error(), base);
    EXPECT_EQ(run(storage->rename_entry(locked, "x", cloudapi::vfs::provider::NameTaken::MustBeFree)).error(), base);
    EXPECT_EQ(run(storage->get_file_detail_properties(locked)).error(), base);
}

}  // namespace
}  // namespace cloudapi
