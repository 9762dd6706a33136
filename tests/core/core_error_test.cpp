/*
 * Pins down the texts, kinds and payloads of the core error type. Errors are built directly,
 * through named factories, or by converters that take a failure from errno, JSON, TOML, SQLite,
 * curl, XML, base64, MessagePack or URL parsing. The checks then read them back through the
 * display form, the diagnostic form and the accessors. Expected strings are exact, so a change of
 * wording, spelling or spacing in the error code fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <toml.hpp>

#include "kit/core_error.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::DownloadFailure;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::UploadFailure;
using cloudapi::kit::base64_decode_error;
using cloudapi::kit::curl_error;
using cloudapi::kit::error_kind_name;
using cloudapi::kit::format_core_error;
using cloudapi::kit::io_error_from_errno;
using cloudapi::kit::is_message_kind;
using cloudapi::kit::json_error;
using cloudapi::kit::kErrorKindCount;
using cloudapi::kit::make_error;
using cloudapi::kit::message_pack_error;
using cloudapi::kit::sqlite_error;
using cloudapi::kit::toml_deserialize_error;
using cloudapi::kit::url_parse_error;
using cloudapi::kit::xml_error;

namespace {

// Pairs one error with its two renderings: display is the prefix and message as plain text,
// diagnostic is the nested constructor-like form with quoted strings.
struct DisplayCase {
    CoreError error;
    std::string display;
    std::string diagnostic;
};

TEST(CoreError, DisplayAndDiagnosticForms) {
    using DC = DownloadFailure::Case;
    using UC = UploadFailure::Case;
    using RC = RapidUploadFailure::Case;
    // The rows cover a plain message, an empty one, one that needs escaping, and the structured
    // payloads. Display leaves quotes and newlines raw while diagnostic escapes them. For HTTP,
    // 404 gains its reason phrase in the display, whereas 599 has none and shows a placeholder;
    // the diagnostic carries just the number. Nested cases are worded apart too: "Fatal error: t"
    // in the display is FatalError("t") in the diagnostic.
    const std::vector<DisplayCase> cases = {
        {CoreError(ErrorKind::NotFound, "/a/b"), "NotFound /a/b", "NotFound(\"/a/b\")"},
        {CoreError(ErrorKind::NotFound, ""), "NotFound ", "NotFound(\"\")"},
        {CoreError(ErrorKind::NotADirectory, "/x"), "NotADicrectory /x",
         "NotADirectory(\"/x\")"},
        {CoreError(ErrorKind::NotRegulaFile, "f"), "NotRegulaFile f", "NotRegulaFile(\"f\")"},
        {CoreError(ErrorKind::NeedRelogin, "u"), "relogin needed u", "NeedRelogin(\"u\")"},
        {CoreError(ErrorKind::Other, "say \"hi\"\n"), "Other say \"hi\"\n",
         "Other(\"say \\\"hi\\\"\\n\")"},
        {CoreError::http(404, "gone"), "http error HttpError: status: 404 Not Found, message: gone",
         "HttpError(HttpError { status: 404, message: \"gone\" })"},
        {CoreError::http(599, "x"),
         "http error HttpError: status: 599 <unknown status code>, message: x",
         "HttpError(HttpError { status: 599, message: \"x\" })"},
        {CoreError::cloud_api("115", "u", "17", "m"),
         "api error Cloud 115(u) api error: code: 17, message: m",
         "CloudApiError(CloudApiError { api_name: \"115\", api_user: \"u\", code: \"17\", "
         "message: \"m\" })"},
        {CoreError::baidu(-6, "e"), "baidu pan error (errno: -6, errmsg: e)",
         "BaiduError(BaiduError { errno: -6, errmsg: \"e\" })"},
        {CoreError::aliyun_drive("NotFound.File", "no file"),
         "aliyundrive error code:NotFound.File, message:no file",
         "AliyunDriveError(AliyunDriveError { code: \"NotFound.File\", message: \"no file\" })"},
        {CoreError::download(DC::Recoverable, "t"), "download error Recoverable error: t",
         "Download(Recoverable(\"t\"))"},
        {CoreError::download(DC::FatalError, "t"), "download error Fatal error: t",
         "Download(FatalError(\"t\"))"},
        {CoreError::upload(UC::Fatal, "x"), "upload error fatal error x",
         "UploadError(Fatal(\"x\"))"},
        {CoreError::upload(UC::Recoverable, ""), "upload error recoverable error ",
         "UploadError(Recoverable(\"\"))"},
        {CoreError::rapid_upload(RC::CantRapidUpload, "m"), "rapid upload error Can't rapid upload m",
         "RapidUpload(CantRapidUpload(\"m\"))"},
        {CoreError::rapid_upload(RC::FileNameExists, "n"), "rapid upload error File name exists n",
         "RapidUpload(FileNameExists(\"n\"))"},
        {CoreError(ErrorKind::SqliteError, FacilityError{5, "database is locked"}),
         "sqlite error database is locked",
         "SqliteError(FacilityError { code: 5, text: \"database is locked\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The free function must give the same text as the member, so callers may use either.
        EXPECT_EQ(format_core_error(c.error), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

TEST(CoreError, KindNamesAndPrefixesAreDistinctAndComplete) {
    std::set<std::string> names;
    std::set<std::string> prefixes;
    // Walking the integers from 0 works because the kinds are numbered without gaps up to
    // kErrorKindCount. A new kind is therefore covered once the count grows with it.
    for (int i = 0; i < kErrorKindCount; ++i) {
        auto kind = static_cast<ErrorKind>(i);
        names.insert(error_kind_name(kind));
        // With an empty message the display shrinks to the prefix and its separating space, which
        // is why the last character must be a space.
        std::string prefix = make_error(kind, "").display();
        ASSERT_FALSE(prefix.empty()) << error_kind_name(kind);
        EXPECT_EQ(prefix.back(), ' ') << error_kind_name(kind);
        prefixes.insert(prefix);
    }
    // A set drops duplicates, so two kinds sharing a name or prefix would make its size fall below
    // the count.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kErrorKindCount));
    EXPECT_EQ(prefixes.size(), static_cast<std::size_t>(kErrorKindCount));
    EXPECT_STREQ(error_kind_name(ErrorKind::TomlDeserialze), "TomlDeserialze");
    EXPECT_STREQ(error_kind_name(ErrorKind::HttpError), "HttpError");
    EXPECT_TRUE(is_message_kind(ErrorKind::Other));
    EXPECT_FALSE(is_message_kind(ErrorKind::Io));
}

TEST(CoreError, AccessorsByPayload) {
    EXPECT_EQ(CoreError::http(503, "b").http_status(), 503);
    // An accessor asked for something the payload doesn't hold returns a neutral value, 0 or an
    // empty string, rather than failing.
    EXPECT_EQ(CoreError(ErrorKind::NotFound, "p").http_status(), 0);
    EXPECT_EQ(CoreError(ErrorKind::NotFound, "p").message(), "p");
    EXPECT_EQ(CoreError::http(503, "b").message(), "");
    EXPECT_EQ(make_error(ErrorKind::InvalidData, "t"), CoreError(ErrorKind::InvalidData, "t"));
    // make_error picks the payload by kind: InvalidData stores the text as a message, while
    // JsonError wraps it in a FacilityError with code 0, as no facility supplied a code.
    EXPECT_EQ(make_error(ErrorKind::JsonError, "t"),
              CoreError(ErrorKind::JsonError, FacilityError{0, "t"}));
}

TEST(CoreError, ConversionsKeepTheFacilitysCodeAndText) {
    CoreError io = io_error_from_errno(ENOENT, "/missing");
    EXPECT_EQ(io.kind(), ErrorKind::Io);
    // The path comes first, then the system's text for the errno value, then the number itself,
    // which is 2 for ENOENT.
    EXPECT_EQ(io.display(), "IO Error /missing: No such file or directory (os error 2)");
    EXPECT_EQ(std::get<FacilityError>(io.payload()).code, ENOENT);

    try {
        auto parsed = nlohmann::json::parse("{");
        // Reached if the parser accepts the broken input. FAIL records the failure and returns, so
        // the test can't pass without an exception having been converted.
        FAIL() << "parse succeeded: " << parsed.dump();
    } catch (const std::exception& e) {
        CoreError json = json_error(e);
        EXPECT_EQ(json.kind(), ErrorKind::JsonError);
        // 101 is the id nlohmann::json gives to a syntax error; the converter takes it from the
        // exception although it receives a plain std::exception.
        EXPECT_EQ(std::get<FacilityError>(json.payload()).code, 101);
        EXPECT_EQ(json.display(), std::string("json error ") + e.what());
    }

    try {
        std::istringstream in("a = = 1");
        auto parsed = toml::parse(in, "config.toml");
        FAIL() << "parse succeeded: " << parsed.size();
    } catch (const std::exception& e) {
        CoreError toml = toml_deserialize_error(e);
        EXPECT_EQ(toml.kind(), ErrorKind::TomlDeserialze);
        EXPECT_EQ(toml.display(), std::string("toml deserialize error ") + e.what());
    }

    // An empty text falls back to SQLite's own description of the code, while a given text, as in
    // the next check, is used instead because it names the failing column. The curl converter has
    // the same fallback.
    EXPECT_EQ(sqlite_error(SQLITE_BUSY, "").display(), "sqlite error database is locked");
    EXPECT_EQ(sqlite_error(SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.a").display(),
              "sqlite error UNIQUE constraint failed: t.a");
    CoreError curl = curl_error(CURLE_COULDNT_CONNECT, "");
    EXPECT_EQ(curl.kind(), ErrorKind::HttpClientError);
    EXPECT_EQ(curl.display(), "http client error Couldn't connect to server");
    // The offset isn't kept apart from the text: 17 is appended to the message as "at offset 17".
    EXPECT_EQ(xml_error("unexpected end of data", 17).display(),
              "xml error unexpected end of data at offset 17");
    EXPECT_EQ(base64_decode_error("bad padding").kind(), ErrorKind::Base64DecodeError);
    EXPECT_EQ(message_pack_error("insufficient bytes").display(),
              "message pack error insufficient bytes");
}

TEST(CoreError, UrlParseErrorHidesCredentialsAndQuery) {
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    // The space in the scheme makes this an invalid URL, so the hiding has to work on raw text
    // that can't be split by a URL parser. The user and password become <redacted>, the query is
    // dropped, and host and path stay to help find the cause.
    std::string text = url_parse_error(ec, "ht tp://user:secret@host/p?token=abc#f").display();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_NE(text.find("ht tp://<redacted>@host/p"), std::string::npos) << text;
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("url parse error ", 0), 0U);
    // Text without a scheme has nothing to hide here and appears whole, in quotes.
    EXPECT_NE(url_parse_error(ec, "no scheme here").display().find("\"no scheme here\""),
              std::string::npos);
}

}  // namespace
}  // namespace cloudapi
