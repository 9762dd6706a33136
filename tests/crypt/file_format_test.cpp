// The stored form of encrypted contents: content key, block sealing, header
// layout and the size conversions, checked against vectors made outside this
// code (the openssl CLI for PBKDF2, an XChaCha20-Poly1305 built from
// HChaCha20 and the IETF ChaCha20-Poly1305 of Python's cryptography package,
// itself checked against the draft's published vector).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/block_cipher.hpp"
#include "crypt/file_format.hpp"

namespace cloudapi {

using cloudapi::crypt::CryptInfo;
using cloudapi::crypt::HeaderSalt;
using cloudapi::crypt::Nonce;
using cloudapi::crypt::block_nonce;
using cloudapi::crypt::crypt_info_from_header;
using cloudapi::crypt::derive_content_key;
using cloudapi::crypt::kBlockSize;
using cloudapi::crypt::kCipherBlockSize;
using cloudapi::crypt::kTagSize;
using cloudapi::crypt::new_crypt_info;
using cloudapi::crypt::open_block;
using cloudapi::crypt::parse_crypt_header;
using cloudapi::crypt::plain_size_for;
using cloudapi::crypt::seal_block;
using cloudapi::crypt::stored_size_for;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

// Each pair of digits becomes one byte, so "3ee6" gives 0x3E, 0xE6. The bound i + 1 < size drops
// an odd last digit instead of reading past the end, and an empty text gives an empty vector.
// std::stoi throws on a pair that starts with no hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Yields 00 01 02 ... 0f, the same salt as the hexsalt in the openssl command below, so the
// derived key can be compared with that command's output.
HeaderSalt counting_salt() {
    HeaderSalt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    return salt;
}

// Header nonce 0x40..0x57 under the key that "correct horse" and the salt
// 0x00..0x0f derive.
CryptInfo known_info() {
    // Filled field by field because new_crypt_info gives a different salt and nonce on each call,
    // while the fixed sealed vectors need fixed inputs. The header field is not filled here, so
    // these tests rest on the key, nonce and sizes alone.
    CryptInfo info;
    auto key = derive_content_key("correct horse", counting_salt());
    EXPECT_TRUE(key);
    info.content_key = *key;
    // Of these 24 bytes, a block's nonce keeps only 8 to 23, here 0x48..0x57; the block index
    // takes the place of the first eight.
    for (std::size_t i = 0; i < info.header_nonce.size(); ++i) {
        info.header_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    info.block_size = kBlockSize;
    info.cipher_block_size = kCipherBlockSize;
    return info;
}

TEST(CryptContentKey, IsPbkdf2HmacSha256OfThePasswordAndSalt) {
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'correct horse'
    //   -kdfopt hexsalt:000102030405060708090a0b0c0d0e0f -kdfopt iter:100000 PBKDF2
    auto key = derive_content_key("correct horse", counting_salt());
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()),
              from_hex("57f2c2f0739748d516419b062a884666323c583ea4ae165504a81f7b53c62a09"));
    // A key already derived is remembered for the same password and salt
    // only.
    EXPECT_EQ(derive_content_key("correct horse", counting_salt()), key);
    // Same salt and one letter changed, right after the first key was derived twice: a lookup that
    // ignored the password would hand back the first key here.
    auto other = derive_content_key("correct horsf", counting_salt());
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *key);
}

TEST(CryptBlocks, SealUnderTheBlockNonceAndOpenBack) {
    // sealed_hex is the ciphertext, as long as the plaintext, followed by the 16-byte tag. "block
    // zero" has 10 bytes, so its sealed form has 26 bytes, or 52 digits.
    struct Case {
        std::uint64_t index;
        std::string plain;
        std::string sealed_hex;
    };
    const std::vector<Case> cases = {
        {0, "block zero", "3ee6a4ed721a263d20e1f8b4dcaa0272925c55325043d58a687c"},
        {1, "block one", "cef0e5ababc3d584d84c10306082194748d2e6c7f5a7a70cca"},
        // An empty block is the tag alone; the index fills all 8 bytes.
        {0x0102030405060708, "", "ce5fafb75bec5e02cc959b08811be176"},
    };
    const CryptInfo info = known_info();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto sealed = seal_block(info, bytes(c.plain), c.index);
        ASSERT_TRUE(sealed);
        // Comparing with an outside vector catches a change made alike in sealing and opening,
        // which the round trip below would pass.
        EXPECT_EQ(*sealed, from_hex(c.sealed_hex));
        auto opened = open_block(info, *sealed, c.index);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, bytes(c.plain));
    }
}

TEST(CryptBlocks, RefuseWhatDoesNotAuthenticate) {
    const CryptInfo info = known_info();
    auto sealed = seal_block(info, bytes("block zero"), 0);
    ASSERT_TRUE(sealed);
    // Another place, another key, a flipped bit, a cut tag, fewer bytes than a tag.
    EXPECT_FALSE(open_block(info, *sealed, 1));
    CryptInfo other = info;
    other.content_key[0] ^= 1;
    EXPECT_FALSE(open_block(other, *sealed, 0));
    // The sealed block is 10 bytes of ciphertext and 16 of tag, so byte 3 lies in the ciphertext:
    // damage there must fail the tag check, not come back as altered plaintext.
    auto flipped = *sealed;
    flipped[3] ^= 0x10;
    EXPECT_FALSE(open_block(info, flipped, 0));
    // With 25 bytes left, the last 16 are no longer the tag that was written.
    EXPECT_FALSE(open_block(info, std::span(*sealed).first(sealed->size() - 1), 0));
    // 15 bytes cannot hold a tag. The length has to be checked before the tag size is taken off,
    // since 15 - 16 wraps around in unsigned arithmetic.
    EXPECT_FALSE(open_block(info, std::span(*sealed).first(kTagSize - 1), 0));
}

TEST(CryptBlocks, OnlyNonceBytes8To23TakePartBesideTheIndex) {
    CryptInfo info = known_info();
    auto reference = seal_block(info, bytes("same plaintext"), 5);
    ASSERT_TRUE(reference);
    CryptInfo front = info;
    // Bytes 0 and 7 are the two ends of the part the index overwrites, so changing them must leave
    // the sealed bytes identical.
    front.header_nonce[0] ^= 0xFF;
    front.header_nonce[7] ^= 0xFF;
    EXPECT_EQ(seal_block(front, bytes("same plaintext"), 5), reference);
    CryptInfo back = info;
    back.header_nonce[8] ^= 1;
    EXPECT_NE(seal_block(back, bytes("same plaintext"), 5), reference);
    // Starts again from info so that byte 23, the last one kept, is the only difference; byte 8
    // above was the first one kept.
    back = info;
    back.header_nonce[23] ^= 1;
    EXPECT_NE(seal_block(back, bytes("same plaintext"), 5), reference);
}

TEST(CryptBlocks, NonceCarriesTheIndexLittleEndianInFront) {
    Nonce header{};
    // Every byte is nonzero and different from the others, so a kept byte that was cleared or
    // moved would show.
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Nonce zero = block_nonce(header, 0);
    const Nonce one = block_nonce(header, 1);
    // All eight bytes of this index differ, which makes the order visible: little-endian puts 8
    // first and 1 last, hence 8 - i below.
    const Nonce big = block_nonce(header, 0x0102030405060708);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(zero[i], 0);
        EXPECT_EQ(one[i], i == 0 ? 1 : 0);
        EXPECT_EQ(big[i], 8 - i);
    }
    for (std::size_t i = 8; i < header.size(); ++i) {
        EXPECT_EQ(zero[i], header[i]);
        EXPECT_EQ(big[i], header[i]);
    }
}

TEST(CryptHeader, NewHeadersAreFreshAndLaidOutAsStored) {
    auto first = new_crypt_info("folder password");
    auto second = new_crypt_info("folder password");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->header, second->header);
    // The password is the same for both, so different keys mean that the salts differ too, not
    // just the nonces.
    EXPECT_NE(first->content_key, second->content_key);
    EXPECT_EQ(first->block_size, kBlockSize);
    EXPECT_EQ(first->cipher_block_size, 65552u);
    // Block size 65536 as u32 little-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(first->header.begin() + 40, first->header.end()),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x00}));
    // The nonce follows the 16-byte salt and fills bytes 16 to 39; the block size takes 40 to 43,
    // which makes 44 in all.
    EXPECT_TRUE(std::equal(first->header_nonce.begin(), first->header_nonce.end(), first->header.begin() + 16));
    // Reading the header back yields the same key and nonce.
    auto again = crypt_info_from_header("folder password", first->header);
    ASSERT_TRUE(again);
    // The key is derived again from the password and the salt in the header.
    EXPECT_EQ(again->content_key, first->content_key);
    EXPECT_EQ(again->header_nonce, first->header_nonce);
    EXPECT_EQ(again->block_size, kBlockSize);
    EXPECT_EQ(again->cipher_block_size, kCipherBlockSize);
}

TEST(CryptHeader, RefusesWrongLengthsAndBlockSizesOutsideTheFormat) {
    auto info = new_crypt_info("pw");
    ASSERT_TRUE(info);
    const std::span<const std::uint8_t> header(info->header);
    // One byte short here and one byte over below: only exactly 44 bytes pass.
    EXPECT_EQ(parse_crypt_header(header.first(43)).error(),
              CoreError(ErrorKind::InvalidData, "invalid header length"));
    std::vector<std::uint8_t> longer(header.begin(), header.end());
    longer.push_back(0);
    EXPECT_EQ(parse_crypt_header(longer).error(), CoreError(ErrorKind::InvalidData, "invalid header length"));
    EXPECT_EQ(parse_crypt_header({}).error(), CoreError(ErrorKind::InvalidData, "invalid header length"));

    struct Case {
        std::uint32_t block_size;
        bool accepted;
    };
    const Case cases[] = {
        {0, false},
        {1, true},
        {16, true},  // another block size than 65536 is read as written
        {65536, true},
        {65537, false},
        {1u << 20, false},
        {0xFFFFFFFFu, false},  // a 4 GiB block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block_size);
        std::vector<std::uint8_t> crafted(header.begin(), header.end());
        // Overwrites just the block size field, low byte first, and leaves salt and nonce intact.
        // For 65537 the bytes are 01 00 01 00.
        for (std::size_t i = 0; i < 4; ++i) crafted[40 + i] = static_cast<std::uint8_t>(c.block_size >> (8 * i));
        auto parsed = parse_crypt_header(crafted);
        if (c.accepted) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->block_size, c.block_size);
        } else {
            EXPECT_EQ(parsed.error(), CoreError(ErrorKind::InvalidData, "invalid block size"));
            // The full read with a password must report the same error as the bare parse.
            EXPECT_EQ(crypt_info_from_header("pw", crafted).error(),
                      CoreError(ErrorKind::InvalidData, "invalid block size"));
        }
    }
}

TEST(CryptSizes, StoredAndPlainSizesConvertBothWays) {
    struct Case {
        std::uint64_t plain;
        std::uint64_t stored;
    };
    // Stored size is 44 for the header, plus the plain size, plus 16 for each block begun. One
    // byte gives 44 + 1 + 16 = 61, and 65537 starts a second block of 1 + 16 bytes. The last case
    // exceeds 32 bits: 152587 full blocks and one of 58368 bytes.
    const std::vector<Case> cases = {
        {0, 44}, {1, 61}, {65535, 44 + 65551}, {65536, 44 + 65552}, {65537, 44 + 65552 + 17},
        {2 * 65536, 44 + 2 * 65552}, {10'000'000'000ull, 44 + 10'000'000'000ull + 16 * 152588},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_size_for(c.plain), c.stored) << c.plain;
        EXPECT_EQ(plain_size_for(c.stored), c.plain) << c.stored;
    }
    // Sizes just below, at and just above multiples of 65536, where a block count rounded wrongly
    // would break the round trip.
    for (std::uint64_t plain : {2ull, 100ull, 65534ull, 131071ull, 131073ull, 196608ull, 196609ull}) {
        EXPECT_EQ(plain_size_for(stored_size_for(plain)), plain);
    }
    // Files too short to hold a block, and the impossible remainders after
    // whole blocks, show no bytes of their own.
    for (std::uint64_t stored = 0; stored <= 60; ++stored) EXPECT_EQ(plain_size_for(stored), 0u) << stored;
    // The 10 bytes after the whole block are fewer than a tag, so they count as nothing; taking 16
    // from them would wrap to a huge size.
    EXPECT_EQ(plain_size_for(44 + 65552 + 10), 65536u);
}

}  // namespace
}  // namespace cloudapi
