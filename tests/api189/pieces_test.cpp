// The small pieces of the 189 Cloud storage, checked against known answers
// (the digests and ciphers as the openssl command line gives them) and
// tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "storages/api189/signing.hpp"
#include "storages/api189/upload_state.hpp"
#include "storages/api189/xml_record.hpp"
#include "support/fake_189.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::kit::filetime_now;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;

namespace {

using storages::api189::Cloud189Id;

// Checks both digest and cipher as upper-case hex text, so a change of letter case fails here too.
TEST(Cloud189Signing, DigestAndCipherMatchOpensslKnownAnswers) {
    // openssl dgst -sha1 -hmac 'secret-key'
    EXPECT_EQ(storages::api189::hmac_sha1_hex("SessionKey=abc&Operate=GET&RequestURI=/getUserInfo.action&Date=26-01-0109:05:03",
                                 "secret-key"),
              "4EFB6A77E5FFBF341DE0472C361FAD4D129DD4D6");
    // openssl enc -aes-128-ecb -K <hex of 0123456789abcdef>; only the first
    // 16 bytes of a longer secret are the key.
    struct Case {
        std::string text;
        std::string cipher;
    };
    // The empty text still gives 32 hex digits, one whole block of padding. A text of exactly 16
    // bytes gives two blocks, and the second equals the cipher of the empty text, because ECB
    // enciphers each block by itself.
    for (const Case& c : {Case{"a=1&b=2", "8B78193314D7D2398C70B8CCD78EDD51"},
                          Case{"", "377222E061A924C591CD9C27EA163ED4"},
                          Case{"0123456789abcdef", "72727E881EDCFD0100A718687909B565377222E061A924C591CD9C27EA163ED4"}}) {
        // The secret here is 20 bytes long, so the expected ciphers only come out if "TAIL" is
        // left off the key.
        EXPECT_EQ(storages::api189::encrypt_189_params(c.text, "0123456789abcdefTAIL"), c.cipher) << c.text;
    }
    // Fifteen bytes are one short of an AES-128 key, which has to come back as an error and not as
    // a padded key.
    auto short_key = storages::api189::encrypt_189_params("a=1", "0123456789abcde");
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().kind(), ErrorKind::InvalidData);
    // The fake's decipher reads what the storage enciphers.
    EXPECT_EQ(decipher_189_params("8B78193314D7D2398C70B8CCD78EDD51", "0123456789abcdef"),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(Cloud189Signing, ParamsJoinInByteOrderUnescaped) {
    EXPECT_EQ(storages::api189::join_189_params({{"b", "2"}, {"a", "1"}}), "a=1&b=2");
    // "Z" sorts before "name" because upper-case letters have lower byte values. The "&", "=",
    // space and "+" inside the value stay as they are, so the joined text cannot be split back
    // without knowing the values.
    EXPECT_EQ(storages::api189::join_189_params({{"name", "x&y=z +"}, {"Z", "0"}}), "Z=0&name=x&y=z +");
    EXPECT_EQ(storages::api189::join_189_params({}), "");
}

TEST(Cloud189Signing, SplitIds) {
    struct Case {
        std::string id;
        Cloud189Id split;
    };
    // The part before the first underscore is the id and the next part the family; a third part is
    // dropped, so "a_b_c" gives "a" and "b". Without an underscore the family is unset, which
    // differs from an empty one. "_42" has an empty id, which is how the top folder of family 42
    // is written.
    for (const Case& c : {Case{"12345", {"12345", std::nullopt}}, Case{"12345_678", {"12345", "678"}},
                          Case{"a_b_c", {"a", "b"}}, Case{"", {"", std::nullopt}}, Case{"_x", {"", "x"}},
                          Case{"_42", {"", "42"}}, Case{"-11", {"-11", std::nullopt}}}) {
        EXPECT_EQ(storages::api189::split_189_id(c.id), c.split) << c.id;
    }
}

// The expected texts are UTC times, so the test fixes the process's time zone and puts it back at
// the end.
TEST(Cloud189Signing, DateTextHasNoSeparatorBetweenDayAndHour) {
    const char* old_tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    struct Case {
        std::int64_t unix_seconds;
        std::string text;
    };
    // 1767258303 is 32703 seconds after midnight UTC on 1 January 2026, that is 09:05:03. The year
    // keeps two digits, the other fields are zero-padded, and day "01" runs straight into hour
    // "09".
    for (const Case& c : {Case{1767258303, "26-01-0109:05:03"}, Case{1741183629, "25-03-0514:07:09"},
                          Case{1714727107, "24-05-0309:05:07"}}) {
        EXPECT_EQ(storages::api189::format_189_date(std::chrono::system_clock::from_time_t(c.unix_seconds)), c.text);
    }
    // An unset TZ and an empty one can mean different zones, so a variable that was not there is
    // removed again and not set to "".
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Cloud189UploadState, SliceTiers) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t size;
        std::uint64_t slice;
    };
    // The limits are 999 slices: 999 * 10 MiB is 10475274240, and one byte more moves to 20 MiB;
    // 999 * 20 MiB is 20950548480, and one byte more moves to 50 MiB. The last size would be
    // exactly 2000 slices of 50 MiB and gets 60 MiB (62914560) instead. An empty file still has a
    // slice size.
    for (const Case& c : {Case{0, 10 * MiB}, Case{10 * MiB + 1, 10 * MiB}, Case{10475274240ULL, 10 * MiB},
                          Case{10475274241ULL, 20 * MiB}, Case{20950548480ULL, 20 * MiB},
                          Case{20950548481ULL, 50 * MiB}, Case{104857600000ULL, 62914560ULL}}) {
        EXPECT_EQ(storages::api189::cloud189_slice_size(c.size), c.slice) << c.size;
    }
    // Slices count from 1. A size of 25 in slices of 10 splits into 10, 10 and 5, so the third is
    // the short one; a size of 20 has no third slice, which gives 0 and no underflow.
    EXPECT_EQ(storages::api189::cloud189_slice_length(25, 10, 1), 10u);
    EXPECT_EQ(storages::api189::cloud189_slice_length(25, 10, 3), 5u);
    EXPECT_EQ(storages::api189::cloud189_slice_length(20, 10, 3), 0u);
}

TEST(Cloud189UploadState, UploadStateRoundTripsAsCompactJson) {
    // Part 10 is there to show the order: parts are written by number, while sorting the keys as
    // text would put "10" before "2".
    storages::api189::Cloud189UploadInfo info{"up-9", 10485760, {{1, "AAA="}, {2, "BBB="}, {10, "CCC="}}};
    auto text = storages::api189::serialize_189_upload_info(info);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"uploadid":"up-9","slice_size":10485760,"part_infos":{"1":"AAA=","2":"BBB=","10":"CCC="}})");
    EXPECT_EQ(storages::api189::parse_189_upload_info(*text), info);
    // In turn: no text at all, missing fields, a negative slice size and a part key that is no
    // number. The error carries the whole refused text.
    for (const std::string bad : {"", "{}", R"({"uploadid":"x","slice_size":-1,"part_infos":{}})",
                                  R"({"uploadid":"x","slice_size":1,"part_infos":{"a":"b"}})"}) {
        auto parsed = storages::api189::parse_189_upload_info(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), CoreError(ErrorKind::InvalidJsonString, bad));
    }
}

TEST(Cloud189Xml, RecordsReadByChildName) {
    // The count nested in <skip> must neither replace the outer one nor act as a second <count>,
    // and the repeated <item> serves both the list and the failure of a single field.
    const std::string body =
        "<anything><count>+3</count><skip><count>9</count></skip><n>-5</n><name>a &amp; b</name>"
        "<when>2024-05-01 08:00:00</when><bad>yesterday</bad><item>1</item><item>2</item></anything>";
    auto parsed = storages::api189::XmlBody::parse(body);
    ASSERT_TRUE(parsed);
    const auto root = parsed->root();
    EXPECT_EQ(root.unsigned_number("count"), 3u);
    EXPECT_EQ(root.signed_number("n"), -5);
    // The same element reads as -5 when signed, but a minus sign is refused for an unsigned
    // number.
    EXPECT_FALSE(root.unsigned_number("n"));
    EXPECT_EQ(root.text("name"), "a & b");
    // A missing child is a success without a value for optional_text and a failure for text.
    EXPECT_FALSE(root.optional_text("none").value().has_value());
    EXPECT_FALSE(root.text("none"));
    // 1714521600 is midnight UTC on 1 May 2024, so the 08:00 in the record is read as a time eight
    // hours ahead of UTC.
    EXPECT_EQ(root.time("when"), filetime_from_unix_seconds(1714521600));
    // Taken before the reads, because a time that is unreadable or absent becomes the current time
    // instead of an error; this is the earliest it can be.
    const FileTime before = filetime_now();
    EXPECT_GE(*root.time("bad"), before);
    EXPECT_GE(*root.time("absent"), before);
    EXPECT_EQ(root.list("item").size(), 2u);
    EXPECT_FALSE(root.text("item")) << "a second element of a single field fails";
    EXPECT_FALSE(storages::api189::XmlBody::parse("not xml"));
}

TEST(Cloud189Download, ExpiryKeys) {
    Fake189 fake;
    auto api = fake.account();
    struct Case {
        std::string url;
        std::optional<FileTime> expiry;
    };
    const FileTime epoch = kUnixEpochFileTime;
    // "Expires" counts seconds and "expired" milliseconds, so expired=1500 is 15,000,000 ticks of
    // 100 ns. An unreadable Expires does not hide a readable expired. "%2B3000" decodes to "+3000"
    // and is accepted, while a bare "+" in a query stands for a space and spoils the number. Keys
    // are case-sensitive. 18446744073709551615 still fits 64 bits but overflows once turned into
    // ticks, so it gives no expiry, like the longer number before it.
    for (const Case& c : {
             Case{"http://h/f?Expires=86400", epoch + 86400 * kFileTimeTicksPerSecond},
             Case{"http://h/f?expired=1500", epoch + 15'000'000},
             Case{"http://h/f?a=1&expired=2000&Expires=1", epoch + 20'000'000},
             Case{"http://h/f?Expires=soon&expired=%2B3000", epoch + 30'000'000},
             Case{"http://h/f?expired=+3000", std::nullopt},
             Case{"http://h/f?Expires=soon", std::nullopt},
             Case{"http://h/f?Expires=", std::nullopt},
             Case{"http://h/f?expires=5", std::nullopt},
             Case{"http://h/f?Expires=99999999999999999999", std::nullopt},
             Case{"http://h/f?Expires=18446744073709551615", std::nullopt},
             Case{"http://h/f", std::nullopt},
             Case{"/relative?Expires=5", std::nullopt},
         }) {
        EXPECT_EQ(api->download_url_expiry(c.url), c.expiry) << c.url;
    }
}

}  // namespace
}  // namespace cloudapi::testing
