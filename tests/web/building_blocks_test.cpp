// The building blocks of the web server: byte ranges, request path checks,
// content types and TLS settings from PEM texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/http/byte_range.hpp"
#include "net/http/mime_types.hpp"
#include "web/path_guard.hpp"
#include "web/tls_config.hpp"
#include "web_support.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::net::http::ByteRange;
using cloudapi::net::http::content_type_for;
using cloudapi::net::http::evaluate_range;
using cloudapi::web::is_plain_file_name;
using cloudapi::web::load_tls_context;
using cloudapi::web::make_tls_context;
using cloudapi::web::static_relative_path;
using Kind = ByteRange::Kind;

// Feeds tables of inputs to the web server's helper functions and compares the results, with no
// server running. In the range and path tables a row gives the expected verdict, and its detail
// fields are compared only when that verdict makes them meaningful. The TLS tests share one set of
// generated keys and certificates and build contexts from different pairings of them. Only the
// last test goes through files.
TEST(ByteRangeTest, HeaderFormsAgainstSize) {
    // first and last are inclusive offsets, so the last byte of a 1000-byte content is 999.
    struct Case {
        std::string header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t last;
    };
    // A suffix form counts from the end: "bytes=-100" of 1000 bytes starts at 1000 - 100 = 900 and
    // ends at 999. A suffix longer than the content is cut to 0-999 and still counts as Partial. A
    // start equal to the size is already Unsatisfiable, while a reversed range such as 200-100 is
    // ignored and yields Whole.
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, Kind::Partial, 0, 99},
        {"bytes=100-199", 1000, Kind::Partial, 100, 199},
        {"bytes=500-", 1000, Kind::Partial, 500, 999},
        {"bytes=-100", 1000, Kind::Partial, 900, 999},
        {"bytes=-5000", 1000, Kind::Partial, 0, 999},
        {"bytes=900-5000", 1000, Kind::Partial, 900, 999},
        {"BYTES = 1-1", 1000, Kind::Partial, 1, 1},
        {"bytes=999-999", 1000, Kind::Partial, 999, 999},
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=5000-6000", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, Kind::Unsatisfiable, 0, 0},
        // Forms that count as no Range at all.
        {"bytes=200-100", 1000, Kind::Whole, 0, 0},
        {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 0},
        {"items=0-1", 1000, Kind::Whole, 0, 0},
        {"bytes=a-b", 1000, Kind::Whole, 0, 0},
        {"bytes=-", 1000, Kind::Whole, 0, 0},
        {"bytes 0-1", 1000, Kind::Whole, 0, 0},
        {"bytes=99999999999999999999-", 1000, Kind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        auto range = evaluate_range(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        // The zeros in the other rows only fill the struct and are not compared.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

TEST(PathGuardTest, PlainFileNames) {
    // Dots are refused only when they make up the whole name "." or "..". "%2e%2e" passes because
    // this check does not decode escapes.
    for (std::string name : {"tavrin.log", "a b", "..x", "x..", "%2e%2e"}) {
        EXPECT_TRUE(is_plain_file_name(name)) << name;
    }
    // The length 3 keeps the NUL byte in the last string. Without it the string would end after
    // "a", which is a plain name.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/etc", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_file_name(name)) << name;
    }
}

TEST(PathGuardTest, StaticPathsStayUnderTheRoot) {
    // The defaults let a refused row stop after the verdict, since it has no resolved path to
    // compare.
    struct Case {
        std::string raw;
        bool accepted;
        std::string relative = {};
        bool trailing_slash = false;
    };
    // Escapes are judged by what they decode to, so "%2e%2e" is refused like "..". An encoded
    // slash is refused even in the harmless looking "/a%2Fb", because it would add a separator
    // inside one segment. Doubled slashes collapse: "/a//b/" gives "a/b" with trailing_slash set.
    const std::vector<Case> cases = {
        {"/", true, "", true},
        {"/index.html", true, "index.html", false},
        {"/a/b.css", true, "a/b.css", false},
        {"/a//b/", true, "a/b", true},
        {"/a%20b.txt", true, "a b.txt", false},
        {"/docs", true, "docs", false},
        {"/..", false},
        {"/../secret", false},
        {"/a/../../secret", false},
        {"/%2e%2e/secret", false},
        {"/%2E%2E/secret", false},
        {"/.%2e/secret", false},
        {"/..%2Fsecret", false},
        {"/a%2Fb", false},
        {"/..%5Csecret", false},
        {"/a\\..\\b", false},
        {"/./a", false},
        {"/a%00b", false},
        {"/a%zz", false},
        {"/a%2", false},
        {"/%ff", false},
        {"relative", false},
    };
    for (const auto& c : cases) {
        auto resolved = static_relative_path(c.raw);
        // ASSERT, because the lines below dereference the result. A wrong verdict therefore ends
        // the test before the remaining rows.
        ASSERT_EQ(resolved.has_value(), c.accepted) << c.raw;
        if (c.accepted) {
            EXPECT_EQ(resolved->relative, fs::path(c.relative)) << c.raw;
            EXPECT_EQ(resolved->trailing_slash, c.trailing_slash) << c.raw;
        }
    }
}

TEST(MimeTypesTest, ByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    // The extension is compared without regard to case, and the folders before it do not matter.
    EXPECT_EQ(content_type_for("a/b/APP.JS"), "text/javascript");
    EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("x.unknownext"), "application/octet-stream");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
    // A leading dot does not start an extension, and in the next case neither does a dot in a
    // folder name.
    EXPECT_EQ(content_type_for(".hidden"), "application/octet-stream");
    EXPECT_EQ(content_type_for("dir.d/file"), "application/octet-stream");
}

class TlsContextTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share the object, so they must only
    // read it.
    static void SetUpTestSuite() { pem_ = new test::TestPem(test::make_test_pem()); }
    static void TearDownTestSuite() { delete pem_; }
    static test::TestPem* pem_;
};
// The static member needs this definition outside the class. It stays null until SetUpTestSuite
// runs.
test::TestPem* TlsContextTest::pem_ = nullptr;

TEST_F(TlsContextTest, AcceptsEachSingleKeyForm) {
    // Iterates over addresses, so that the next line can tell by identity which key it has.
    for (const auto* key : {&pem_->key_pkcs8, &pem_->key_pkcs1, &pem_->ec_key_sec1}) {
        // The EC key belongs to its own certificate, while both other forms go with cert. A wrong
        // pairing would be refused, as a later test shows.
        const auto& cert = key == &pem_->ec_key_sec1 ? pem_->ec_cert : pem_->cert;
        auto context = make_tls_context(cert, *key);
        EXPECT_TRUE(context.has_value()) << (context ? "" : context.error().diagnostic());
    }
}

TEST_F(TlsContextTest, RefusesKeyFilesWithoutExactlyOneKey) {
    // No key at all, a certificate in place of a key, two keys, and an encrypted key. Both keys of
    // the third row are accepted alone in the test above, so it is their number that is refused.
    const std::vector<std::string> keys = {
        "",
        pem_->cert,
        pem_->key_pkcs8 + pem_->key_pkcs1,
        pem_->encrypted_key,
    };
    for (const auto& key : keys) {
        auto context = make_tls_context(pem_->cert, key);
        // ASSERT, because error() is read next and exists only on failure.
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().kind(), cloudapi::kit::ErrorKind::Io);
        EXPECT_NE(context.error().diagnostic().find("private key format not supported"),
                  std::string::npos)
            << context.error().diagnostic();
    }
}

TEST_F(TlsContextTest, RefusesEmptyChainAndMismatchedKey) {
    EXPECT_FALSE(make_tls_context("", pem_->key_pkcs8).has_value());
    // Both texts are usable on their own, and only the pairing is wrong.
    EXPECT_FALSE(make_tls_context(pem_->ec_cert, pem_->key_pkcs8).has_value());
}

TEST_F(TlsContextTest, MissingFileFailsWithIoError) {
    // The folder is new and nothing is written to it, so neither path exists.
    auto dir = test::fresh_dir("tls-missing");
    auto result = cloudapi::kit::block_on(
        load_tls_context(dir / "missing.pem", dir / "missing-key.pem"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), cloudapi::kit::ErrorKind::Io);
}

}  // namespace
