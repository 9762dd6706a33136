// The request cipher against the openssl command line: our RSA pieces are
// read back with the private key, replies made with the private key are
// read by us, and ec replies enciphered by openssl are decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/crc.hpp>
#include <lz4.h>

#include "crypt/password_cipher.hpp"
#include "storages/api115/cipher.hpp"
#include "storages/api115/hex_text.hpp"
#include "api115/web115_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::crypt::base64_decode;
using cloudapi::crypt::base64_encode;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;

namespace {

using cloudapi::storages::api115::Cloud115Cipher;
using cloudapi::storages::api115::build_k_ec_token;
using cloudapi::storages::api115::derive_xor_key;
using cloudapi::storages::api115::ec_decode;
using cloudapi::storages::api115::encode_hex;
using cloudapi::storages::api115::parse_cloud115_cipher;
using cloudapi::storages::api115::random_alphanumeric_key;
using cloudapi::storages::api115::rsa_decode_pubkey;
using cloudapi::storages::api115::rsa_encrypt_with_public_key;
using cloudapi::storages::api115::xor_with_key;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lets the openssl command line play the service's side with the test's private key, so the cipher
// is checked against an independent implementation and not against its own inverse.
class CipherCli : public ::testing::Test {
protected:
    // openssl takes the key by file name, so the PEM text is written out before a helper runs. The
    // helpers reuse fixed names in the same folder (piece, data, plain), overwriting the last
    // input, so their calls must follow one another and never overlap.
    void SetUp() override {
        dir = web115_test_dir();
        key_pem = dir / "key.pem";
        const auto& pem = web115_test_cipher().private_key_pem;
        write_bytes(key_pem, Bytes(pem.begin(), pem.end()));
    }

    // Our pieces deciphered by openssl, joined.
    Bytes openssl_decrypt(const std::string& base64) {
        auto bytes = base64_decode(base64);
        EXPECT_TRUE(bytes);
        Bytes joined;
        // Each RSA piece is 128 bytes and is deciphered on its own. The slice takes a full 128
        // bytes each time, so the input must be a whole number of pieces; text that is not base64
        // fails the expectation and gives back an empty result.
        for (std::size_t at = 0; bytes && at < bytes->size(); at += 128) {
            write_bytes(dir / "piece", Bytes(bytes->begin() + at, bytes->begin() + at + 128));
            auto plain = run_openssl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + key_pem.string() +
                                     " -in " + (dir / "piece").string());
            joined.insert(joined.end(), plain.begin(), plain.end());
        }
        return joined;
    }

    // One private-key piece made by openssl: PKCS#1 type 1, or raw. (pkeyutl
    // signs only digests; rsautl takes any data.)
    Bytes openssl_sign(const Bytes& data, bool raw = false) {
        // With raw set, openssl adds no padding, so the data must already be a full 128-byte
        // block. Without it the padding takes at least 11 of the 128 bytes, leaving room for at
        // most 117 bytes of data.
        write_bytes(dir / "data", data);
        return run_openssl(std::string("rsautl -sign") + (raw ? " -raw" : "") + " -inkey " + key_pem.string() +
                           " -in " + (dir / "data").string());
    }

    // The service's reply to a request with `key`, made with openssl.
    std::string openssl_reply(const std::string& key, const Bytes& payload, const std::string& seed) {
        // The payload is masked with a 4-byte key derived from the request key, reversed, then
        // masked with a 12-byte key derived from the seed. The seed goes in front in plain form,
        // because the reader needs it to undo the outer mask first. It must have at least 12
        // characters for that derivation; the tests pass 16, which is the length the reader strips
        // off again.
        const auto& table = web115_test_cipher().constants.derivation_table;
        Bytes data = payload;
        xor_with_key(data, derive_xor_key(bytes_of(key), 4, table));
        std::reverse(data.begin(), data.end());
        xor_with_key(data, derive_xor_key(bytes_of(seed), 12, table));
        Bytes whole = bytes_of(seed);
        whole.insert(whole.end(), data.begin(), data.end());
        Bytes pieces;
        for (std::size_t at = 0; at < whole.size(); at += 117) {
            // The last piece may be shorter than 117 bytes, but signing still makes 128 bytes of
            // it, so the joined pieces can be cut at multiples of 128.
            const auto piece = openssl_sign(Bytes(whole.begin() + at, whole.begin() + std::min(at + 117, whole.size())));
            pieces.insert(pieces.end(), piece.begin(), piece.end());
        }
        return base64_encode(pieces);
    }

    std::filesystem::path dir;
    std::filesystem::path key_pem;
};

// Byte i of an n-byte key is (seed[i] + T[n * i]) ^ T[n * (n - 1 - i)], so a 12-byte key reaches
// up to T[132]. With this table T[0] is 1 and T[12] is 37, which makes four[0] (1 + 10) ^ 37 = 46.
TEST(Cloud115CipherKeys, DerivedKeysPairTableBytesFromBothEnds) {
    Bytes table(144);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i * 3 + 1);
    const Bytes seed{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const Bytes four = derive_xor_key(seed, 4, table);
    ASSERT_EQ(four.size(), 4u);
    // key[0] adds T[0] and XORs T[12]; key[3] adds T[12] and XORs T[0].
    EXPECT_EQ(four[0], static_cast<std::uint8_t>((table[0] + 10) ^ table[12]));
    EXPECT_EQ(four[1], static_cast<std::uint8_t>((table[4] + 20) ^ table[8]));
    EXPECT_EQ(four[3], static_cast<std::uint8_t>((table[12] + 40) ^ table[0]));
    const Bytes twelve = derive_xor_key(seed, 12, table);
    EXPECT_EQ(twelve[0], static_cast<std::uint8_t>((table[0] + 10) ^ table[132]));
    // The sum wraps at a byte: T[132] is 397 mod 256 = 141, 141 + 120 = 261 becomes 5, and 5 ^ 1
    // gives 4.
    EXPECT_EQ(twelve[11], static_cast<std::uint8_t>((table[132] + 120) ^ table[0]));
}

// XOR over zeros leaves the key bytes themselves, so each expected value shows which key byte was
// used at that place.
TEST(Cloud115CipherKeys, XorRestartsTheKeyAfterTheOddHead) {
    const Bytes key{1, 2, 4, 8};
    Bytes six(6, 0);
    xor_with_key(six, key);
    EXPECT_EQ(six, (Bytes{1, 2, 1, 2, 4, 8}));
    Bytes four(4, 0);
    xor_with_key(four, key);
    EXPECT_EQ(four, (Bytes{1, 2, 4, 8}));
    // The head is the length modulo 4, not modulo the key's length. Seven bytes have a head of
    // three (1, 2, 1), then the 2-byte key starts over for the other four; a head of 7 % 2 = 1
    // would give 1, 1, 2, 1, 2, 1, 2 instead.
    Bytes seven(7, 0);
    xor_with_key(seven, Bytes{1, 2});
    EXPECT_EQ(seven, (Bytes{1, 2, 1, 1, 2, 1, 2}));
}

TEST(Cloud115CipherKeys, PerRequestKeysAreSixteenAlphanumerics) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string key = random_alphanumeric_key();
        ASSERT_EQ(key.size(), 16u);
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(CipherCli, EncipheredPiecesReadBackWithThePrivateKey) {
    const auto& constants = web115_test_cipher().constants;
    const std::string key = "AbCdEfGh12345678";
    // The sizes sit around the piece limit: with the 16-byte key in front, 101 fills one piece of
    // 117 exactly and 102 spills one byte into a second. 0 sends the key alone, and 300 needs
    // three pieces.
    for (const std::size_t size : {0u, 5u, 101u, 102u, 300u}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto text = rsa_encrypt_with_public_key(payload, key, constants);
        ASSERT_TRUE(text) << text.error().display();
        // Rounds up to whole pieces, then to whole base64 groups of four characters. For 101 that
        // is (117 + 116) / 117 = 1 piece, 128 bytes and 4 * 43 = 172 characters; for 102 it is 2
        // pieces, 256 bytes and 4 * 86 = 344.
        const std::size_t pieces = (16 + size + 116) / 117;
        EXPECT_EQ(text->size(), 4 * ((pieces * 128 + 2) / 3)) << size;
        if (size == 101) {
            EXPECT_EQ(text->size(), 172u);
        }
        if (size == 102) {
            EXPECT_EQ(text->size(), 344u);
        }
        const Bytes plain = openssl_decrypt(*text);
        ASSERT_EQ(plain.size(), 16 + size);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + 16), key);
        Bytes data(plain.begin() + 16, plain.end());
        // Undoes the layers from the outside in: the fixed key, the reversal, then the key derived
        // from the request key. The reversal lies between the two masks, so the order cannot be
        // changed.
        xor_with_key(data, constants.xor_key);
        std::reverse(data.begin(), data.end());
        xor_with_key(data, derive_xor_key(bytes_of(key), 4, constants.derivation_table));
        EXPECT_EQ(data, payload) << size;
        // Random padding: the same payload never enciphers the same twice.
        EXPECT_NE(*rsa_encrypt_with_public_key(payload, key, constants), *text);
    }
}

TEST_F(CipherCli, RepliesSignedWithThePrivateKeyReadBackWithTheRequestKey) {
    const auto& constants = web115_test_cipher().constants;
    const std::string key = "K3yK3yK3yK3yK3yK";
    for (const std::size_t size : {1u, 60u, 101u, 250u}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(255 - i);
        const std::string reply = openssl_reply(key, payload, "SeedSeedSeedSeed");
        auto read = rsa_decode_pubkey(reply, key, constants);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, payload) << size;
        // A wrong request key is no error, since nothing in the reply lets the reader notice it;
        // the bytes just come out different. Even the 1-byte payload differs, because the first
        // key byte depends on the first character, here K against O.
        auto other = rsa_decode_pubkey(reply, "OtherKeyOtherKey", constants);
        ASSERT_TRUE(other);
        EXPECT_NE(*other, payload);
    }
}

TEST_F(CipherCli, RepliesThatCannotBeReadFailWithTheirOwnTexts) {
    const auto& constants = web115_test_cipher().constants;
    const std::string key = "K3yK3yK3yK3yK3yK";
    auto not_base64 = rsa_decode_pubkey("@@@=", key, constants);
    ASSERT_FALSE(not_base64);
    EXPECT_EQ(not_base64.error().kind(), ErrorKind::Base64DecodeError);

    // 128 bytes of 0xFF are the largest number a block can hold, so it is not below the 1024-bit
    // modulus and RSA cannot take it.
    auto too_large = rsa_decode_pubkey(base64_encode(Bytes(128, 0xFF)), key, constants);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), ErrorKind::InvalidData);
    EXPECT_TRUE(too_large.error().message().starts_with("invalid public key ")) << too_large.error().display();

    // The public key turns this block back into 128 bytes of 0x01. There is no zero byte to mark
    // where padding ends and data begins, so the reader cannot find the data.
    const Bytes no_zero = openssl_sign(Bytes(128, 0x01), true);
    auto unmarked = rsa_decode_pubkey(base64_encode(no_zero), key, constants);
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error(), CoreError(ErrorKind::GeneralFailure, "failed in rsa_decode_pubkey"));

    // The padding here is good, but ten bytes cannot hold the 16-byte seed that comes before the
    // payload.
    const Bytes short_piece = openssl_sign(bytes_of("ten bytes!"));
    auto too_short = rsa_decode_pubkey(base64_encode(short_piece), key, constants);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error(), CoreError(ErrorKind::InvalidData, "rsa_decode_pubkey data too short"));
}

TEST(Cloud115CipherConstants, MissingConstantsFailBeforeAnythingIsEnciphered) {
    const Cloud115Cipher none;
    for (const auto& result : {rsa_encrypt_with_public_key(Bytes{1}, "0123456789abcdef", none)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData);
    }
    // The constants are complete here, so the failure is the key's. A bad argument is
    // InvalidInput, while missing constants are InvalidData.
    auto short_key = rsa_encrypt_with_public_key(Bytes{1}, "short", web115_test_cipher().constants);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().kind(), ErrorKind::InvalidInput);
    auto decoded = rsa_decode_pubkey("AAAA", "0123456789abcdef", none);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
    // 28 bytes are one 16-byte block and the 12 trailing bytes, a well-formed length, so the
    // reply's size is not what fails.
    auto ec = ec_decode(Bytes(28, 0), none);
    ASSERT_FALSE(ec);
    EXPECT_EQ(ec.error().kind(), ErrorKind::InvalidData);
    auto token = build_k_ec_token(1, none);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ErrorKind::InvalidData);
}

TEST(Cloud115CipherConstants, TheConstantsFileReadsBackAndRefusesWrongLengths) {
    const auto& constants = web115_test_cipher().constants;
    auto read = parse_cloud115_cipher(cloud115_cipher_file_text(constants));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, constants);
    // A file may carry only some of the constants: 24 hex digits give the 12-byte key, and those
    // left out stay empty without an error. A constant that is present must be right, as the list
    // below shows.
    auto partial = parse_cloud115_cipher(R"({"xor_key":"000102030405060708090a0b"})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->xor_key.size(), 12u);
    EXPECT_TRUE(partial->public_key.empty());
    for (const char* bad : {R"({"xor_key":"0001"})", R"({"ec_iv":"zz"})", R"({"token_salt":"short"})",
                            R"({"ec_key":5})", "[]", "not json"}) {
        auto refused = parse_cloud115_cipher(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData) << bad;
    }
}

// ---- the ec form ---------------------------------------------------------------

class EcDecode : public CipherCli {
protected:
    // The reply of a deciphered text: openssl's AES-128-CBC of it (no
    // padding) and 12 trailing bytes.
    Bytes reply_of(const Bytes& plain) {
        const auto& c = web115_test_cipher().constants;
        write_bytes(dir / "plain", plain);
        Bytes reply = run_openssl("enc -aes-128-cbc -nopad -K " + encode_hex(c.ec_key) + " -iv " + encode_hex(c.ec_iv) +
                                  " -in " + (dir / "plain").string());
        // The decoder has to drop these 12 bytes before deciphering; left in, they would make the
        // length no multiple of the AES block.
        reply.insert(reply.end(), 12, 0xAB);
        return reply;
    }

    static Bytes chunk(std::string_view text) {
        std::vector<char> out(LZ4_compressBound(static_cast<int>(text.size())));
        const int n = LZ4_compress_default(text.data(), out.data(), static_cast<int>(text.size()),
                                           static_cast<int>(out.size()));
        // The header is the compressed length, low byte first, so a chunk must compress to less
        // than 65536 bytes. "hello" becomes 6 bytes of LZ4 (a token and five literals), framed as
        // 06 00 and those 6.
        Bytes framed{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
        framed.insert(framed.end(), out.begin(), out.begin() + n);
        return framed;
    }

    static Bytes padded(Bytes bytes) {
        // openssl refuses partial blocks under -nopad. The zeros also serve as the ending header:
        // the 8 bytes of a framed "hello" grow to 16, and the decoder next reads a length of 0.
        // Input that already fills its blocks gets no zeros.
        bytes.resize((bytes.size() + 15) / 16 * 16, 0);
        return bytes;
    }
};

TEST_F(EcDecode, ChunksAreDecompressedUntilAZeroHeader) {
    const auto& c = web115_test_cipher().constants;
    auto one = ec_decode(reply_of(padded(chunk("hello"))), c);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(std::string(one->begin(), one->end()), "hello");

    Bytes two = chunk("first chunk, first chunk, first chunk;");
    const Bytes second = chunk(std::string(300, 'z'));
    two.insert(two.end(), second.begin(), second.end());
    auto both = ec_decode(reply_of(padded(two)), c);
    ASSERT_TRUE(both) << both.error().display();
    EXPECT_EQ(std::string(both->begin(), both->end()), "first chunk, first chunk, first chunk;" + std::string(300, 'z'));

    // A zero header right at the start is a valid empty reply, not a failure.
    auto empty = ec_decode(reply_of(Bytes(16, 0)), c);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(EcDecode, MalformedRepliesFailWithTheirTexts) {
    const auto& c = web115_test_cipher().constants;
    struct Case {
        Bytes reply;
        std::string starts;
    };
    Bytes too_long(16, 0);
    // The header claims 20 bytes, but only 14 follow it in the block.
    too_long[0] = 20;
    // The length of 3 fits, but the LZ4 data does not: 0xF0 announces a long run of literals and
    // each 0xFF says that its length goes on, so the input ends before the run is even measured.
    Bytes broken{3, 0, 0xF0, 0xFF, 0xFF};
    broken.resize(16, 0);
    // 12 bytes are only the trailing part, with nothing to decipher, and the text repeats them. 13
    // leave a single byte, which is no whole AES block.
    const Case cases[] = {
        {Bytes(12, 'x'), "ec_decode data too short: xxxxxxxxxxxx"},
        {Bytes(13, 'x'), "ec_decode error "},
        {reply_of(too_long), "Payload size exceeds data length"},
        {reply_of(broken), "Decompression error: "},
    };
    for (const auto& test : cases) {
        auto decoded = ec_decode(test.reply, c);
        ASSERT_FALSE(decoded) << test.starts;
        EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
        EXPECT_TRUE(decoded.error().message().starts_with(test.starts)) << decoded.error().message();
    }
}

TEST(Cloud115KecToken, SixtyFourCharactersEndingWithTheChecksumOfSaltAndBlock) {
    const auto& c = web115_test_cipher().constants;
    std::set<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
        auto token = build_k_ec_token(0x11223344, c);
        ASSERT_TRUE(token);
        ASSERT_EQ(token->size(), 64u);
        tokens.insert(*token);
        auto bytes = base64_decode(*token);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 48u);
        boost::crc_32_type crc;
        crc.process_bytes(c.token_salt.data(), c.token_salt.size());
        // The checksum covers the salt first and then the 44 bytes as sent, with their masks on.
        // With its own 4 bytes that makes 48, or 64 base64 characters without padding.
        crc.process_bytes(bytes->data(), 44);
        // The checksum is stored low byte first. The top byte is widened to unsigned before its
        // shift, since 0x80 or more moved by 24 would reach the sign bit of an int.
        const std::uint32_t sum = (*bytes)[44] | ((*bytes)[45] << 8) | ((*bytes)[46] << 16) |
                                  (static_cast<std::uint32_t>((*bytes)[47]) << 24);
        EXPECT_EQ(sum, crc.checksum());
        // One mask over bytes 0 to 23, another over 24 to 43; v sits at 20.
        const std::uint8_t a = (*bytes)[0] ^ c.token_block[0];
        const std::uint8_t b = (*bytes)[24] ^ c.token_block[24];
        for (int j = 0; j < 20; ++j) EXPECT_EQ((*bytes)[j] ^ c.token_block[j], a);
        // The value is stored low byte first under the first mask: 0x11223344 puts 0x44 at 20 and
        // 0x11 at 23. These four places are left out of the loops because they hold the value and
        // not the block's bytes.
        EXPECT_EQ((*bytes)[20] ^ a, 0x44);
        EXPECT_EQ((*bytes)[23] ^ a, 0x11);
        for (int j = 24; j < 44; ++j) EXPECT_EQ((*bytes)[j] ^ c.token_block[j], b);
    }
    // The masks change between calls, but two calls may draw the same ones, so the test asks only
    // that the four tokens are not all equal.
    EXPECT_GT(tokens.size(), 1u);
}

}  // namespace
}  // namespace cloudapi::testing
