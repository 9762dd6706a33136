// Encrypted names: stored names made outside this code decrypt, every plain
// name survives a round trip whatever its length or script, and malformed or
// wrongly keyed names fail with the texts the listing reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/base_utf8.hpp"
#include "crypt/name_cipher.hpp"
#include "kit/utf8.hpp"

namespace cloudapi {

using cloudapi::crypt::check_name_password;
using cloudapi::crypt::decrypt_name_text;
using cloudapi::crypt::encrypt_file_name;
using cloudapi::crypt::kEncryptedSuffix;
using cloudapi::crypt::pack_base_utf8;
using cloudapi::crypt::packs_ambiguously;
using cloudapi::crypt::unpack_base_utf8;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::utf8_lossy;

namespace {

// The number of code points of a UTF-8 text.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string packed_part(const std::string& stored) { return stored.substr(0, stored.size() - kEncryptedSuffix.size()); }

TEST(NameCipher, DecryptsNamesMadeByTheOpensslCli) {
    // Salt, then `openssl enc -aes-256-cbc -pbkdf2 -iter 1000 -md sha1 -S <salt>`
    // of the name, packed 14 bits per character.
    struct Case {
        std::string stored;
        std::string plain;
    };
    const std::vector<Case> cases = {
        {"丄怣嬑捦毽织嵀劈羕櫁媻晚椼掀七.tvcrypto", "a.txt"},
        {"瀦梫紳毮路納唬灚潛屩晐茙胭抹攀忯岈岑圲燯儦綁礲譵墔挔爴螗籵撤毞瑃.tvcrypto",
         "报告-2024 final version.docx!!"},
    };
    for (const auto& c : cases) {
        auto plain = decrypt_name_text(c.stored, "pässwort");
        ASSERT_TRUE(plain) << c.plain;
        EXPECT_EQ(*plain, c.plain);
        EXPECT_EQ(decrypt_name_text(c.stored, "passwort").error(),
                  CoreError(ErrorKind::InvalidData, "invalid file name or password"));
        // Decrypted once, the name is remembered for that password only.
        EXPECT_EQ(decrypt_name_text(c.stored, "pässwort"), plain);
        EXPECT_FALSE(decrypt_name_text(c.stored, "pässwort "));
    }
}

TEST(NameCipher, RoundTripsNamesOfEveryLengthAroundTheCipherBlocks) {
    std::vector<std::string> names;
    for (std::size_t length = 0; length <= 80; ++length) names.push_back(std::string(length, 'n'));
    names.push_back("报告 – 最终版.pdf");
    names.push_back("😀 holiday 🏖️.jpg");
    names.push_back("quote's & <angle> ? + ≠ é");
    for (const auto& name : names) {
        auto stored = encrypt_file_name(name, "secret");
        ASSERT_TRUE(stored) << name;
        ASSERT_TRUE(stored->ends_with(".tvcrypto"));
        const std::size_t blob = 8 + 16 * (name.size() / 16 + 1);
        const std::size_t leftover = blob * 8 % 14;
        EXPECT_EQ(char_count(packed_part(*stored)), blob * 8 / 14 + (leftover ? 2 : 0)) << name;
        auto back = decrypt_name_text(*stored, "secret");
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(*back, name);
    }
}

TEST(NameCipher, ShortAndThreeBlockNamesHaveTheirKnownShape) {
    auto short_name = encrypt_file_name("notes.md", "pw");
    ASSERT_TRUE(short_name);
    // 24-byte blob: 13 full characters, one holding 10 bits, marker U+4E03.
    EXPECT_EQ(char_count(packed_part(*short_name)), 15u);
    EXPECT_TRUE(packed_part(*short_name).ends_with("\xE4\xB8\x83"));
    auto long_name = encrypt_file_name(std::string(40, 'x'), "pw");
    ASSERT_TRUE(long_name);
    // 56-byte blob: 448 bits, exactly 32 characters, no marker.
    EXPECT_EQ(char_count(packed_part(*long_name)), 32u);
}

TEST(NameCipher, SameNameTwiceGivesTwoStoredNames) {
    auto first = encrypt_file_name("same.txt", "pw");
    auto second = encrypt_file_name("same.txt", "pw");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypt_name_text(*first, "pw"), std::string("same.txt"));
    EXPECT_EQ(decrypt_name_text(*second, "pw"), std::string("same.txt"));
}

TEST(NameCipher, RefusesMalformedNames) {
    auto valid = encrypt_file_name("a.txt", "pw");
    ASSERT_TRUE(valid);
    const std::string packed = packed_part(*valid);
    struct Case {
        std::string stored;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain.txt", "invalid file name"},
        {"tvcrypto", "invalid file name"},
        {".tvcrypto", "invalid file name"},
        {"\xE4\xB8\x83.tvcrypto", "invalid file name"},  // a marker alone
        {packed.substr(0, 3 * 2) + ".tvcrypto", "invalid file name"},  // 3 bytes of blob
        {packed.substr(0, 3 * 10) + ".tvcrypto", "invalid file name or password"},  // cut ciphertext
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_name_text(c.stored, "pw").error(), CoreError(ErrorKind::InvalidData, c.text)) << c.stored;
    }
}

TEST(NameCipher, PassesOverForeignCharactersAndRepeatedSuffixes) {
    auto stored = encrypt_file_name("report.pdf", "pw");
    ASSERT_TRUE(stored);
    std::string packed = packed_part(*stored);
    const std::string noisy = packed.substr(0, 6) + "x-é" + packed.substr(6) + ".tvcrypto.tvcrypto";
    EXPECT_EQ(decrypt_name_text(noisy, "pw"), std::string("report.pdf"));
}

TEST(NameCipher, PlainBytesThatAreNotUtf8ComeBackReplaced) {
    const std::string raw = "bad\xFF\xFEname";
    auto stored = encrypt_file_name(raw, "pw");
    ASSERT_TRUE(stored);
    auto back = decrypt_name_text(*stored, "pw");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, utf8_lossy(raw));
    EXPECT_TRUE(is_valid_utf8(*back));
}

// A wrong password opens the padding now and then and yields random bytes
// for a name; a caller trying a password (an unlock) is told it is wrong,
// while the right one gives the name back exactly.
TEST(NameCipher, APasswordTriedIsRefusedWhenTheNameItOpensIsNoName) {
    const std::string stored = "丄怣嬑捦毽织嵀劈羕櫁媻晚椼掀七.tvcrypto";
    EXPECT_EQ(check_name_password(stored, "pässwort"), std::string("a.txt"));
    std::vector<std::string> opening;
    for (int n = 0; n < 4000 && opening.size() < 3; ++n) {
        const std::string password = "wrong " + std::to_string(n);
        if (decrypt_name_text(stored, password)) opening.push_back(password);
    }
    ASSERT_FALSE(opening.empty());
    for (const auto& password : opening) {
        EXPECT_EQ(check_name_password(stored, password).error(),
                  CoreError(ErrorKind::InvalidData, "the password is wrong: it does not open this encrypted folder (nothing is lost)"))
            << password;
    }
    EXPECT_EQ(check_name_password("plain.txt", "pässwort").error(),
              CoreError(ErrorKind::InvalidData, "invalid file name"));
    const std::vector<std::string> no_names = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "bad\xFFname"};
    for (const auto& name : no_names) {
        auto sealed = encrypt_file_name(name, "pw");
        ASSERT_TRUE(sealed);
        EXPECT_FALSE(check_name_password(*sealed, "pw")) << name;
    }
    // A password that does not open the name at all.
    EXPECT_EQ(check_name_password(stored, "wrong").error(),
              CoreError(ErrorKind::InvalidData, "the password is wrong: it does not open this encrypted folder (nothing is lost)"));
}

TEST(BaseUtf8, RoundTripsEveryLeftoverAndSpotsMarkerLookalikes) {
    for (std::size_t length = 0; length <= 30; ++length) {
        std::vector<std::uint8_t> blob(length);
        for (std::size_t i = 0; i < length; ++i) blob[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
        // Blobs whose last 14-bit value is a marker code are the ambiguous
        // ones; everything else must come back unchanged.
        if (packs_ambiguously(blob)) continue;
        EXPECT_EQ(unpack_base_utf8(pack_base_utf8(blob)), blob) << length;
    }
    // 7 bytes fill exactly four characters; a last value of 0..13 reads as a marker.
    const std::vector<std::uint8_t> lookalike = {1, 2, 3, 4, 5, 0xC0, 0x0B};
    EXPECT_TRUE(packs_ambiguously(lookalike));
    EXPECT_NE(unpack_base_utf8(pack_base_utf8(lookalike)), lookalike);
    const std::vector<std::uint8_t> clear = {1, 2, 3, 4, 5, 0xC0, 0x0E};
    EXPECT_FALSE(packs_ambiguously(clear));
    EXPECT_EQ(unpack_base_utf8(pack_base_utf8(clear)), clear);
}

}  // namespace
}  // namespace cloudapi
