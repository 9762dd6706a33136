// An encrypted file of a cloud storage replaced whole (cut to nothing, then
// written anew, as a WebDAV PUT over it does): the old blocks are never
// downloaded or sealed again, and the new content gets a header of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "vfs/provider/cloud_api_registry.hpp"
#include "crypt/block_cipher.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/fake_provider.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::block_on;
using cloudapi::vfs::crypt::decrypt_file_name;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::kLocalTmpFileOpenFlags;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using ReplacementBytes = std::vector<std::uint8_t>;
using crypt::kBlockSize;
using crypt::kCipherBlockSize;
using crypt::kHeaderSize;

constexpr const char* kVaultPassword = "replacement password";

// The seed shifts every byte by the same amount, so contents made with seeds 1 and 9 differ at
// each offset they share, and old bytes cannot pass for new ones.
ReplacementBytes numbered(std::size_t size, std::uint8_t seed) {
    ReplacementBytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
}

// The stored form of `plain` under a new header, as the format lays it out.
std::string sealed_file(const ReplacementBytes& plain) {
    auto info = crypt::new_crypt_info(kVaultPassword);
    EXPECT_TRUE(info);
    std::string stored(info->header.begin(), info->header.end());
    // Each block is sealed with its own index, so the same index is needed to open it. The last
    // block may be short, and empty content leaves the header alone.
    for (std::uint64_t index = 0; index * kBlockSize < plain.size(); ++index) {
        const std::size_t at = index * kBlockSize;
        const auto block = std::span(plain).subspan(at, std::min<std::size_t>(kBlockSize, plain.size() - at));
        auto sealed = crypt::seal_block(*info, block, index);
        EXPECT_TRUE(sealed);
        stored.append(sealed->begin(), sealed->end());
    }
    return stored;
}

// Reverses sealed_file, taking the key material from the header found in the stored bytes, so it
// works whichever header the file was given. Anything shorter than a header yields empty content.
ReplacementBytes opened_file(const std::string& stored) {
    const ReplacementBytes all(stored.begin(), stored.end());
    if (all.size() < kHeaderSize) return {};
    auto info = crypt::crypt_info_from_header(kVaultPassword, std::span(all).first(kHeaderSize));
    EXPECT_TRUE(info);
    ReplacementBytes plain;
    for (std::uint64_t index = 0; kHeaderSize + index * kCipherBlockSize < all.size(); ++index) {
        // Sealed blocks are laid out in steps of kCipherBlockSize after the header, not of
        // kBlockSize, and the last one is cut to the bytes that remain.
        const std::size_t at = kHeaderSize + index * kCipherBlockSize;
        auto block = crypt::open_block(
            *info, std::span(all).subspan(at, std::min<std::size_t>(kCipherBlockSize, all.size() - at)), index);
        EXPECT_TRUE(block) << "block " << index << " does not open";
        // Stopping at the first block that does not open leaves the content short, so a comparison
        // with the expected bytes fails as well.
        if (!block) break;
        plain.insert(plain.end(), block->begin(), block->end());
    }
    return plain;
}

// Counts by the start of each recorded call, so whatever the fake writes after the name does not
// matter.
std::size_t download_requests(const testing::FakeProvider& fake) {
    std::size_t count = 0;
    for (const auto& call : fake.calls()) count += call.starts_with("get_download_url") ? 1 : 0;
    return count;
}

TEST(EncryptedWholeReplacement, ReadsNoOldBlockAndSealsUnderAFreshHeader) {
    auto fake = std::make_shared<testing::FakeProvider>();
    cloud_api_registry().insert(fake, "/replaced-vault");
    // Three full blocks and a part of 500 bytes make four sealed blocks, so there is old content
    // to fetch if the replacement tried to.
    const ReplacementBytes old_plain = numbered(3 * kBlockSize + 500, 1);
    const std::string old_stored = sealed_file(old_plain);
    // The fake holds the file under its encrypted name, as the view made by decrypt_file_name
    // expects to find it.
    auto stored_name = crypt::encrypt_file_name("big.bin", kVaultPassword);
    ASSERT_TRUE(stored_name);
    const EntryPtr stored = fake->entry_of(fake->add_file(fake->root_id(), *stored_name, old_stored));
    auto view = decrypt_file_name(stored, kVaultPassword);
    ASSERT_TRUE(view);
    // The view reports the length of the plain content, not the longer stored length with its
    // header and block overhead.
    ASSERT_EQ((*view)->get_size(), old_plain.size());
    // All calls go to the storage the view names rather than to the fake directly, so that the
    // plain bytes written are sealed on their way.
    const auto storage = (*view)->get_api();
    constexpr std::uint64_t fh = 0;

    ASSERT_TRUE(block_on(storage->open_file(**view, fh, kLocalTmpFileOpenFlags)));
    // The cut has to come before the write: once the length is zero, no old block is left to merge
    // with the new bytes.
    const auto cut = block_on(storage->truncate(**view, fh, 0, 0));
    ASSERT_TRUE(cut) << cut.error().display();
    // One full block and a part of 1234 bytes, shorter than the old content, so any old tail left
    // behind would show in the size.
    const ReplacementBytes new_plain = numbered(kBlockSize + 1234, 9);
    const auto written = block_on(storage->write(**view, fh, 0, new_plain));
    ASSERT_TRUE(written) << written.error().display();
    const auto flushed = block_on(storage->flush_file(**view, fh));
    ASSERT_TRUE(flushed) << flushed.error().display();

    EXPECT_EQ(download_requests(*fake), 0u) << "the old content was fetched to be sealed again";
    const auto local = stored->get_local_entry();
    ASSERT_TRUE(local) << "the new content waits in a local temporary file for its upload";
    // The id of the local entry is the path of the temporary file. It is read after the flush and
    // before the close, while the file is sure to be wanted.
    std::ifstream in(local->entry()->get_id(), std::ios::binary);
    const std::string new_stored(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(new_stored.size(), crypt::stored_size_for(new_plain.size()));
    // The old header must not be kept, even though the password is the same. That the content
    // still opens below shows that the blocks were sealed under the header now stored.
    EXPECT_NE(new_stored.substr(0, kHeaderSize), old_stored.substr(0, kHeaderSize)) << "a fresh header";
    EXPECT_EQ(opened_file(new_stored), new_plain);

    EXPECT_TRUE(block_on(storage->close_file(**view, fh)));
    // The registry is shared by the whole process, so the fake is taken out again under its name
    // and user.
    cloud_api_registry().remove(fake->api_name(), fake->api_user());
}

}  // namespace
}  // namespace cloudapi
