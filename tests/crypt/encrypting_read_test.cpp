// The stored form of a plaintext source, as an upload into an unlocked
// folder reads it through the destination's stored entry: header first,
// blocks sealed on demand, any range, and it decrypts back to the source.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "storages/crypted/crypted_api.hpp"
#include "crypt/block_cipher.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/upload_destination.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/read.hpp"
#include "localfs/localfs_fixture.hpp"

namespace cloudapi {

using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::crypt::decrypt_file_name;
using cloudapi::vfs::crypt::link_decrypted_view;
using cloudapi::vfs::crypt::set_plain_size;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::read_file_range;

namespace {

using Bytes = std::vector<std::uint8_t>;

class EncryptingRead : public LocalFsFixture {
protected:
    // Source file X, stored destination S, view V linked to X; the header
    // made fresh as for a new upload.
    Entry destination(const Bytes& source) {
        write_file(root_ / "source.bin", std::string(source.begin(), source.end()));
        Entry plain = file_at("source.bin");
        plain.set_size(source.size());
        Entry stored = file_at("vault/stored.tvcrypto");
        stored.set_size(crypt::stored_size_for(source.size()));
        auto context = std::make_shared<CryptContext>(CryptContext{"pw", stored});
        auto info = crypt::new_crypt_info("pw");
        EXPECT_TRUE(info);
        header = info->header;
        context->state->header_cache.set(*info);
        set_plain_size(*context, source.size());
        Entry view = Entry::make(EntryAttr::make(std::nullopt, "plain.bin", FileType::RegularFile),
                                 *storages::crypted::get_crypted_api());
        view.set_linked_entry(plain);
        views.push_back(view);
        link_decrypted_view(stored, view, context);
        return stored;
    }

    Bytes read(const Entry& stored, std::uint64_t offset, std::uint64_t length, bool direct) {
        auto got = direct ? run(read_file_range(stored, offset, length)) : run(entry_read(stored, 0, offset, length));
        EXPECT_TRUE(got) << got.error().display();
        return got ? *got : Bytes{};
    }

    // A folder "vault" sealed with "pw" in the account's root, shown by its
    // view; its stored name is `stored_name`.
    EntryPtr unlocked_folder(std::string& stored_name) {
        stored_name = *crypt::encrypt_file_name("vault", "pw");
        std::filesystem::create_directories(root_ / stored_name);
        auto stored_folder = std::make_shared<Entry>(folder_at(stored_name));
        stored_folder->set_parent(*root_entry_);
        auto folder_view = decrypt_file_name(stored_folder, "pw");
        EXPECT_TRUE(folder_view);
        if (!folder_view) return nullptr;
        (*folder_view)->set_parent(*root_entry_);
        return *folder_view;
    }

    // A copy's plain entry inside the folder's view, reading `source`.
    Entry copy_into(const EntryPtr& folder_view, const std::string& name, const std::string& source,
                    std::uint64_t size) {
        Entry plain = Entry::make(EntryAttr::make(std::nullopt, name, FileType::RegularFile), *folder_view->get_api());
        Entry linked = file_at(source);
        linked.set_size(size);
        plain.set_linked_entry(linked);
        plain.set_parent(*folder_view);
        return plain;
    }

    crypt::HeaderBytes header{};
    std::vector<Entry> views;  // the stored entry holds its view weakly
};

Bytes source_of(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return out;
}

TEST_F(EncryptingRead, RangesOfTheStoredFormDecryptToTheSource) {
    const Bytes source = source_of(100000);
    const Entry stored = destination(source);
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        const Bytes whole = read(stored, 0, 1 << 20, direct);
        ASSERT_EQ(whole.size(), 44u + 65552u + (100000u - 65536u + 16u));
        EXPECT_TRUE(std::equal(header.begin(), header.end(), whole.begin()));
        auto info = crypt::crypt_info_from_header("pw", std::span(whole).first(44));
        ASSERT_TRUE(info);
        auto block0 = crypt::open_block(*info, std::span(whole).subspan(44, 65552), 0);
        auto block1 = crypt::open_block(*info, std::span(whole).subspan(44 + 65552), 1);
        ASSERT_TRUE(block0 && block1);
        block0->insert(block0->end(), block1->begin(), block1->end());
        EXPECT_EQ(*block0, source);

        EXPECT_EQ(read(stored, 0, 44, direct), Bytes(header.begin(), header.end()));
        const Bytes straddle = read(stored, 40, 10, direct);
        EXPECT_EQ(straddle, Bytes(whole.begin() + 40, whole.begin() + 50));
        EXPECT_EQ(Bytes(straddle.begin(), straddle.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x00}));
        EXPECT_EQ(read(stored, 65590, 30, direct), Bytes(whole.begin() + 65590, whole.begin() + 65620));
        EXPECT_EQ(read(stored, 65590, 30, direct), read(stored, 65590, 30, direct));
        EXPECT_TRUE(read(stored, whole.size(), 10, direct).empty());
        EXPECT_TRUE(read(stored, whole.size() + 70000, 10, direct).empty());
    }
}

TEST_F(EncryptingRead, AnEmptySourceIsTheHeaderAlone) {
    const Entry stored = destination({});
    EXPECT_EQ(read(stored, 0, 1000, false), Bytes(header.begin(), header.end()));
}

TEST_F(EncryptingRead, UploadDestinationInsideAnUnlockedFolder) {
    std::string folder_name;
    const EntryPtr folder_view = unlocked_folder(folder_name);
    ASSERT_TRUE(folder_view);
    const Bytes source = source_of(70000);
    write_file(root_ / "source.bin", std::string(source.begin(), source.end()));
    Entry plain = copy_into(folder_view, "copy of source.bin", "source.bin", source.size());

    auto stored = run(vfs::crypt::make_encrypted_destination(*folder_view, plain, source.size()));
    ASSERT_TRUE(stored) << stored.error().display();
    // A local folder reports the length on disk: the stored file starts empty.
    EXPECT_EQ((*stored)->get_attr().size, crypt::stored_size_for(source.size()));
    EXPECT_EQ(crypt::decrypt_name_text((*stored)->get_name(), "pw"), std::string("copy of source.bin"));
    EXPECT_EQ((*stored)->get_decrypted_view()->get_name(), "copy of source.bin");
    // The stored file starts empty at the storage; its reads are the sealed source.
    EXPECT_TRUE(std::filesystem::exists(root_ / folder_name / (*stored)->get_name()));
    const Bytes whole = read(**stored, 0, 1 << 20, false);
    ASSERT_EQ(whole.size(), crypt::stored_size_for(source.size()));
    const auto context = plain.get_crypt_context();
    ASSERT_TRUE(context);
    set_plain_size(*context, source.size());
    auto info = crypt::crypt_info_from_header("pw", std::span(whole).first(44));
    ASSERT_TRUE(info);
    auto block1 = crypt::open_block(*info, std::span(whole).subspan(44 + 65552), 1);
    ASSERT_TRUE(block1);
    EXPECT_EQ(*block1, Bytes(source.begin() + 65536, source.end()));
}

// Copies into the folder prepare their destinations side by side (a copy
// and a backup, several files of a folder copy): a preparation opens and
// closes its new stored file under a handle of its own, and leaves alone
// the handle another create of the folder holds meanwhile (here handle 0,
// which the storage's callers that keep no handle use).
TEST_F(EncryptingRead, APreparedDestinationLeavesTheHandlesOfOtherCreatesAlone) {
    std::string folder_name;
    const EntryPtr folder_view = unlocked_folder(folder_name);
    ASSERT_TRUE(folder_view);
    write_file(root_ / "source.bin", "some source");
    const Entry& stored_folder = folder_view->get_crypt_context()->base_entry;
    const auto storage = stored_folder.get_api();
    auto other = run(storage->create_file(stored_folder, "other create", 0, O_RDWR, false));
    ASSERT_TRUE(other) << other.error().display();

    Entry plain = copy_into(folder_view, "copy", "source.bin", 11);
    auto made = run(vfs::crypt::make_encrypted_destination(*folder_view, plain, 11));
    ASSERT_TRUE(made) << made.error().display();
    auto closed = run(storage->close_file(**other, 0));
    EXPECT_TRUE(closed) << "the other create lost its handle: " << closed.error().display();
    EXPECT_TRUE(std::filesystem::exists(root_ / folder_name / (*made)->get_name()));
}

}  // namespace
}  // namespace cloudapi
