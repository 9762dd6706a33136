// Encrypted files kept in a real local folder account: an unlocked folder
// lists its children under their plain names and sizes, and reads through
// the encrypted-folder storage give the plaintext at any offset, whether the
// cipher blocks come through the open-file path or straight from the
// storage. Damaged, short, locked and wrongly keyed files fail as reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storages/crypted/crypted_api.hpp"
#include "crypt/block_cipher.hpp"
#include "vfs/crypt/decrypting_read.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/listing.hpp"
#include "localfs/localfs_fixture.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::vfs::crypt::decrypt_file_name;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::fetch_subfiles;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kReadPassword = "vault password";

// The i / 65536 term makes otherwise equal blocks differ: byte 0 is 0 and byte 65536 is 1, so a
// read from the wrong block is noticed.
Bytes read_pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 65536) & 0xFF);
    return out;
}

// The stored form of `plain`, built block by block from the format's parts.
std::string stored_form(const Bytes& plain, const std::string& password) {
    // Each call makes a new header, so the content has to be sealed with this info and no other.
    auto info = crypt::new_crypt_info(password);
    EXPECT_TRUE(info);
    std::string out(info->header.begin(), info->header.end());
    // Empty input seals no block and gives the header alone, and exactly 65536 bytes give one
    // block with no empty one after it.
    for (std::uint64_t index = 0; index * crypt::kBlockSize < plain.size(); ++index) {
        const std::size_t begin = index * crypt::kBlockSize;
        const std::size_t end = std::min<std::size_t>(plain.size(), begin + crypt::kBlockSize);
        auto sealed = crypt::seal_block(*info, std::span(plain).subspan(begin, end - begin), index);
        EXPECT_TRUE(sealed);
        out.append(sealed->begin(), sealed->end());
    }
    // Ties the hand-built form to the size formula. For 70000 bytes that is 44 for the header,
    // 65552 for block 0 and 4464 + 16 for block 1, 70076 in all.
    EXPECT_EQ(out.size(), crypt::stored_size_for(plain.size()));
    return out;
}

std::string encrypted(const std::string& name) {
    auto stored = crypt::encrypt_file_name(name, kReadPassword);
    EXPECT_TRUE(stored);
    return *stored;
}

// Files are placed on disk in their stored form without going through the storage under test, and
// are then listed and read through it. Call unlocked_vault() first, since store() writes into the
// folder that it creates.
class EncryptedFolderReads : public LocalFsFixture {
protected:
    // The folder "vault", stored under its encrypted name, unlocked.
    EntryPtr unlocked_vault() {
        const std::string stored_name = encrypted("vault");
        std::filesystem::create_directories(root_ / stored_name);
        auto stored = std::make_shared<Entry>(folder_at(stored_name));
        // The stored entry and the view made from it both need the root as parent.
        stored->set_parent(*root_entry_);
        auto view = decrypt_file_name(stored, kReadPassword);
        EXPECT_TRUE(view);
        (*view)->set_parent(*root_entry_);
        return *view;
    }

    void store(const std::string& plain_name, const std::string& stored_bytes) {
        // Bypasses the storage, so even content that it would never write can be set up. Files
        // have to be stored before fetch_subfiles is called to appear in its result.
        write_file(root_ / vault_stored_name() / encrypted(plain_name), stored_bytes);
    }

    std::string vault_stored_name() const {
        // Takes the first item in the root, so the vault must be the only one there. Reading the
        // name from disk avoids relying on encryption giving the same text twice.
        for (const auto& item : std::filesystem::directory_iterator(root_)) return item.path().filename().string();
        return {};
    }

    EntryPtr child(const std::vector<EntryPtr>& listed, const std::string& name) {
        for (const auto& e : listed) {
            if (e->get_name() == name) return e;
        }
        // A missing name is recorded as a failure and gives a null pointer, so a caller that
        // dereferences the result directly needs the name to be present.
        ADD_FAILURE() << name << " not listed";
        return nullptr;
    }
};

TEST_F(EncryptedFolderReads, ListsPlainNamesAndSizesAndReadsEveryRange) {
    auto vault = unlocked_vault();
    EXPECT_EQ(vault->get_name(), "vault");
    EXPECT_EQ(vault->get_api()->api_name(), "CryptedAPI");
    // 100000 bytes are one full block and 34464 bytes of a second one, so the ranges below can
    // cross an edge and run past the end.
    const Bytes big = read_pattern(100000);
    store("big.bin", stored_form(big, kReadPassword));
    store("empty.txt", stored_form({}, kReadPassword));
    store("报告 😀.txt", stored_form(read_pattern(65536), kReadPassword));

    auto listed = run(fetch_subfiles(*vault));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 3u);
    auto file = child(*listed, "big.bin");
    ASSERT_TRUE(file);
    // The listing shows plaintext sizes, with the header and the extra 16 bytes per block taken
    // off. The other two files cover no block at all and exactly one full block.
    EXPECT_EQ(file->get_size(), 100000u);
    EXPECT_EQ(child(*listed, "empty.txt")->get_size(), 0u);
    EXPECT_EQ(child(*listed, "报告 😀.txt")->get_size(), 65536u);
    // The stored entry points back at its view.
    const auto context = file->get_crypt_context();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->base_entry.get_name().ends_with(".tvcrypto"));
    EXPECT_EQ(context->base_entry.get_decrypted_view()->get_name(), "big.bin");

    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // 65530 + 10 takes 6 bytes from block 0 and 4 from block 1. 99990 + 100 returns only 10 bytes.
    // A start at the end or far beyond it returns nothing and is not an error.
    const std::vector<Case> cases = {
        {0, 10},           {65530, 10},  // across the first block edge
        {65536, 1},        {99990, 100},  // past the end: cut at the plain size
        {0, 100000},       {100000, 5}, {250000, 5}, {12345, 70000},
    };
    const auto storage = file->get_api();
    // Both paths must give the same bytes: lazy_read takes no handle, while read goes through
    // handle 0.
    for (const bool direct : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << (direct ? " direct" : ""));
            const auto got = direct ? run(storage->lazy_read(*file, c.offset, c.length))
                                    : run(storage->read(*file, 0, c.offset, c.length));
            ASSERT_TRUE(got) << got.error().display();
            // Clamping both ends to the size gives the expected slice. Offset 250000 makes both
            // 100000, which is an empty range and keeps the iterators valid.
            const std::size_t begin = std::min<std::size_t>(c.offset, big.size());
            const std::size_t end = std::min<std::size_t>(c.offset + c.length, big.size());
            EXPECT_EQ(*got, Bytes(big.begin() + begin, big.begin() + end));
        }
    }
    auto none = run(storage->read(*child(*listed, "empty.txt"), 0, 0, 10));
    // An empty file reads as success with no bytes, even though there is no block to open.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(EncryptedFolderReads, DamagedShortAndWronglyKeyedFilesFail) {
    auto vault = unlocked_vault();
    // Block 1 starts at 44 + 65552 = 65596. Flipping a single bit there is enough to make the
    // block fail, while block 0 stays intact.
    std::string damaged = stored_form(read_pattern(70000), kReadPassword);
    damaged[44 + 65552 + 5] ^= 0x01;  // inside block 1, the last (4464 + 16 bytes)
    store("damaged.bin", damaged);
    store("short.bin", std::string(30, 'x'));
    // The header is well formed but belongs to another password, so the failure appears when the
    // block is opened.
    store("other-key.bin", stored_form(read_pattern(20), "another password"));

    auto listed = run(fetch_subfiles(*vault));
    ASSERT_TRUE(listed);
    const auto storage = storages::crypted::get_crypted_api();

    // Block 0 still reads; block 1 does not authenticate.
    auto first = run(storage->read(*child(*listed, "damaged.bin"), 0, 0, 100));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Bytes(read_pattern(100)));
    // The range needs 6 bytes from block 0 and 14 from block 1. One bad block fails the whole
    // read; no partial data is returned. The message gives the caller's range and the stored
    // length of the failing block, 4464 + 16 = 4480.
    EXPECT_EQ(run(storage->read(*child(*listed, "damaged.bin"), 0, 65530, 20)).error(),
              CoreError(ErrorKind::InvalidData,
                        "decrypt error while reading: offset: 65530, size: 20, cpherlen: 4480"));

    // 30 bytes cannot hold a header; the listing shows no content.
    auto short_file = child(*listed, "short.bin");
    // A file too short for the header must not break the listing or give a wrapped size. The error
    // comes only when the header is read.
    EXPECT_EQ(short_file->get_size(), 0u);
    EXPECT_EQ(run(vfs::crypt::read_crypt_header(*short_file->get_crypt_context(), 0)).error(),
              CoreError(ErrorKind::InvalidData, "invalid crypt file header"));

    // 20 bytes of plaintext are stored as 36, which is the length in the message.
    EXPECT_EQ(run(storage->lazy_read(*child(*listed, "other-key.bin"), 0, 5)).error(),
              CoreError(ErrorKind::InvalidData, "decrypt error while reading: offset: 0, size: 5, cpherlen: 36"));

    // A locked entry carries no context.
    const Entry locked = file_at("plain.bin");
    const CoreError base(ErrorKind::NotFound, "base file not found");
    EXPECT_EQ(run(storage->read(locked, 0, 0, 1)).error(), base);
    EXPECT_EQ(run(storage->lazy_read(locked, 0, 1)).error(), base);
    EXPECT_EQ(run(storage->get_subfiles(locked)).error(), base);
    EXPECT_EQ(run(storage->delete_entry(locked, true)).error(), base);
    // This call takes an id and no entry, so there is no context to miss, and it reports success.
    EXPECT_TRUE(run(storage->delete_by_id("any", true)));
}

// A stored header names the length of every block read; one beyond what
// this system writes is refused before anything is read or held, by the
// readers and by a write (which reads the header first), and the stored
// file is left as it was.
TEST_F(EncryptedFolderReads, HeadersNamingOversizedBlocksAreRefused) {
    auto vault = unlocked_vault();
    // All but the four size bytes is a valid file, so the refusal can come from the block size
    // alone.
    const std::string good = stored_form(read_pattern(70000), kReadPassword);
    // 65537 is one more than the normal block size, and 0xFFFFFFFF is the largest value that the
    // 32-bit field can hold.
    const std::pair<const char*, std::uint32_t> crafted_sizes[] = {
        {"just-over.bin", 65537}, {"one-mib.bin", 1u << 20}, {"four-gib.bin", 0xFFFFFFFFu}};
    for (const auto& [name, block_size] : crafted_sizes) {
        std::string crafted = good;
        // Writes the size into header bytes 40 to 43, lowest byte first: 65537 is stored as 01 00
        // 01 00.
        for (std::size_t i = 0; i < 4; ++i) crafted[40 + i] = static_cast<char>(block_size >> (8 * i));
        store(name, crafted);
    }
    auto listed = run(fetch_subfiles(*vault));
    // One bad header must not make the folder unlistable; each crafted file still has to be found
    // by name below.
    ASSERT_TRUE(listed);
    const auto storage = storages::crypted::get_crypted_api();
    const CoreError refused(ErrorKind::InvalidData, "invalid block size");
    for (const auto& [name, block_size] : crafted_sizes) {
        SCOPED_TRACE(name);
        auto file = child(*listed, name);
        ASSERT_TRUE(file);
        const auto stored_file = root_ / vault_stored_name() / file->get_crypt_context()->base_entry.get_name();
        // Taken before the calls, so that a refused write which had already touched the file would
        // be noticed.
        const std::string before = read_file(stored_file);
        EXPECT_EQ(run(vfs::crypt::read_crypt_header(*file->get_crypt_context(), 0)).error(), refused);
        EXPECT_EQ(run(storage->read(*file, 0, 0, 100)).error(), refused);
        EXPECT_EQ(run(storage->lazy_read(*file, 65530, 20)).error(), refused);
        // The write covers just three bytes inside block 0, so neither its length nor its position
        // is a reason to refuse it.
        EXPECT_EQ(run(storage->write(*file, 0, 10, Bytes{1, 2, 3})).error(), refused);
        EXPECT_EQ(read_file(stored_file), before);
    }
}

TEST_F(EncryptedFolderReads, PendingBlocksAreServedBeforeTheStoredOnes) {
    auto vault = unlocked_vault();
    store("f.bin", stored_form(read_pattern(10), kReadPassword));
    auto listed = run(fetch_subfiles(*vault));
    ASSERT_TRUE(listed);
    const auto context = child(*listed, "f.bin")->get_crypt_context();
    auto info = run(vfs::crypt::read_crypt_header(*context, 0));
    ASSERT_TRUE(info);
    auto stored = run(vfs::crypt::get_buffer_by_block(*context, 0, *info, 0));
    // Two levels are checked: whether the call succeeded and whether a block exists at that index.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, read_pattern(10));
    // Index 1 lies past the end of a ten-byte file. That is a success with no block, so callers
    // must tell it apart from an error.
    auto past = run(vfs::crypt::get_buffer_by_block(*context, 0, *info, 1));
    ASSERT_TRUE(past);
    EXPECT_FALSE(*past);
    // Puts the block into the shared state directly, without a write, so the stored file still
    // holds the ten old bytes. The same call as before must now return these three.
    context->state->pending_blocks.with_write([](auto& blocks) { blocks[0] = Bytes{1, 2, 3}; });
    auto pending = run(vfs::crypt::get_buffer_by_block(*context, 0, *info, 0));
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ(**pending, (Bytes{1, 2, 3}));
}

TEST_F(EncryptedFolderReads, FoldersCreatedInsideAreStoredEncryptedAndListedPlain) {
    auto vault = unlocked_vault();
    const auto storage = vault->get_api();
    auto made = run(storage->create_folder(*vault, "Sub folder ✓"));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ((*made)->get_name(), "Sub folder ✓");
    // Looks at the directory itself, since a listing through the storage would show decrypted
    // names.
    std::vector<std::string> on_disk;
    for (const auto& item : std::filesystem::directory_iterator(root_ / vault_stored_name())) {
        on_disk.push_back(item.path().filename().string());
    }
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_TRUE(on_disk[0].ends_with(".tvcrypto"));
    EXPECT_EQ(crypt::decrypt_name_text(on_disk[0], kReadPassword), std::string("Sub folder ✓"));
    // The new listing starts from what is on disk, so the name has to survive the round trip and
    // the entry has to be recognised as a folder again.
    auto listed = run(fetch_subfiles(*vault));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]->get_name(), "Sub folder ✓");
    EXPECT_TRUE((*listed)[0]->is_dir());
}

}  // namespace
}  // namespace cloudapi
