// The password cipher of the account files: interoperable output, strict
// Base64, and refusal of damaged or wrongly keyed data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/password_cipher.hpp"

namespace cloudapi {

using cloudapi::crypt::base64_decode;
using cloudapi::crypt::base64_encode;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::md5_hex;
using cloudapi::crypt::md5_hex_string;
using cloudapi::crypt::password_aes_decrypt;
using cloudapi::crypt::password_aes_encrypt;
using cloudapi::crypt::password_decrypt_base64;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::crypt::text_bytes;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

// Copies the text byte for byte, so a non-ASCII letter gives its several UTF-8 bytes and the
// result compares directly with decrypted data.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A round trip alone would still pass if sealing and opening changed in the same way, so the
// sealed text itself is pinned. "pässwörd" is 10 bytes in UTF-8 and is padded to one 16-byte
// block, which gives 24 Base64 characters ending in "==".
TEST(PasswordCipher, MatchesTheStandardConstructionSoExistingFilesStayReadable) {
    // AES-256-CBC, key and IV from PBKDF2-HMAC-SHA1 (1000 rounds), made with
    // openssl(1) from the same key text and salt.
    auto sealed = password_encrypt_base64(text_bytes("pässwörd"), "Hq4XiZ1oVx1gEc9UwAg6", kAccountSalt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, "uQJKubsempTljBjSyl6fQw==");
    auto opened = password_decrypt_base64(*sealed, "Hq4XiZ1oVx1gEc9UwAg6", kAccountSalt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes("pässwörd"));
}

TEST(PasswordCipher, RoundTripsEveryLengthAroundTheBlockSize) {
    // The lengths sit on both sides of a block boundary, where padding mistakes show.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
        const std::vector<std::uint8_t> plain(length, 0x5A);
        auto cipher = password_aes_encrypt(plain, "account-password", kAccountSalt);
        ASSERT_TRUE(cipher);
        // Padding adds 1 to 16 bytes, so a full last block still gains another one: 0 and 15 bytes
        // give 16, 16 and 17 give 32, and 100 gives 112.
        EXPECT_EQ(cipher->size(), (length / 16 + 1) * 16);
        auto back = password_aes_decrypt(*cipher, "account-password", kAccountSalt);
        ASSERT_TRUE(back) << length;
        EXPECT_EQ(*back, plain);
    }
}

TEST(PasswordCipher, RefusesDamagedOrWronglyKeyedData) {
    const auto invalid = CoreError(ErrorKind::InvalidData, "invalid data");
    auto cipher = password_aes_encrypt(text_bytes("login record"), "right", kAccountSalt);
    ASSERT_TRUE(cipher);
    // A wrong key almost always breaks the padding; when it does not, the
    // bytes differ. Either way the plain text never comes back.
    auto wrong = password_aes_decrypt(*cipher, "wrong", kAccountSalt);
    EXPECT_TRUE(!wrong || *wrong != bytes("login record"));
    // Even an empty plain text seals to one block, so empty input can't be a sealed text and must
    // be an error, not an empty result.
    EXPECT_EQ(password_aes_decrypt({}, "right", kAccountSalt).error(), invalid);
    // "login record" is 12 bytes and seals to 16; without its last byte, 15 remain, which is no
    // whole number of blocks.
    std::vector<std::uint8_t> cut(cipher->begin(), cipher->end() - 1);
    EXPECT_EQ(password_aes_decrypt(cut, "right", kAccountSalt).error(), invalid);
}

TEST(PasswordCipher, Base64IsStandardAndStrict) {
    struct Case {
        std::string text;
        bool ok;
        std::string plain;
    };
    // Each refused row breaks one rule: "Zg" lacks its padding, "Z===" has too few bits for a
    // byte, "!" is outside the alphabet and "-_-_" is the URL alphabet. "Zh==" and "Zm9=" differ
    // from "Zg==" and "Zm8=" only in leftover bits, which must be zero.
    const std::vector<Case> cases = {
        {"", true, ""},         {"Zg==", true, "f"},   {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},  {"+/+/", true, "\xfb\xff\xbf"},
        {"Zg", false, ""},      {"Zh==", false, ""},   {"Zm9=", false, ""},
        {"Zm9v!A==", false, ""}, {"Z===", false, ""},  {"-_-_", false, ""},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(decoded.error().kind(), ErrorKind::Base64DecodeError) << c.text;
            // A refused text has no decoded value, so the checks below must not read one.
            continue;
        }
        EXPECT_EQ(*decoded, bytes(c.plain)) << c.text;
        // Since leftover bits and missing padding are refused, an accepted text is the one
        // encoding of its bytes and must come back unchanged.
        EXPECT_EQ(base64_encode(*decoded), c.text);
    }
}

// The flag changes only the case of the hex digits; the digest is the same.
TEST(PasswordCipher, Md5HexInBothCases) {
    EXPECT_EQ(md5_hex(text_bytes("abc"), false), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex(text_bytes("abc"), true), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(md5_hex_string(text_bytes("")), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace cloudapi
