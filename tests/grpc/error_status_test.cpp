// Every kind of error answers the status code and text clients rely on:
// text kinds their bare text, wrapping kinds the wrapped error's text, the
// rest the full display; HTTP errors by their status number.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "kit/core_error.hpp"
#include "grpc_server/error_status.hpp"

namespace {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::curl_error;
using cloudapi::kit::error_kind_name;
using cloudapi::kit::make_error;

using namespace cloudapi;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::error_to_status;

// Which text the status must carry: Bare is the message given to make_error, unchanged; Display is
// whatever the error's display() returns, which may add a prefix.
enum class Text { Bare, Display };

// One expected mapping: an error of this kind must give this status code and this form of text.
struct KindCase {
    ErrorKind kind;
    StatusCode code;
    Text text;
};

// The rows are written out by hand, so a new ErrorKind is tested only once it has a row here.
// Similar names do not imply similar codes: NotDirectory is Internal while NotADirectory is
// InvalidArgument, and DirectoryNotEmpty keeps its display text among neighbours that use the bare
// one. TooManyRequests as a kind gives Unavailable, whereas HTTP status 429 further down gives
// ResourceExhausted.
const std::vector<KindCase> kKindCases = {
    {ErrorKind::GeneralFailure, StatusCode::PermissionDenied, Text::Bare},
    {ErrorKind::NotFound, StatusCode::NotFound, Text::Bare},
    {ErrorKind::NotDirectory, StatusCode::Internal, Text::Bare},
    {ErrorKind::NotRegulaFile, StatusCode::Internal, Text::Bare},
    {ErrorKind::PermissionDenied, StatusCode::PermissionDenied, Text::Bare},
    {ErrorKind::InsufficientStorage, StatusCode::ResourceExhausted, Text::Bare},
    {ErrorKind::LoopDetected, StatusCode::Internal, Text::Bare},
    {ErrorKind::PathTooLong, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::TooLarge, StatusCode::Internal, Text::Bare},
    {ErrorKind::ConnectionRefused, StatusCode::Internal, Text::Bare},
    {ErrorKind::ConnectionReset, StatusCode::Internal, Text::Bare},
    {ErrorKind::ConnectionAborted, StatusCode::Internal, Text::Bare},
    {ErrorKind::NotConnected, StatusCode::Internal, Text::Bare},
    {ErrorKind::AddrInUse, StatusCode::Internal, Text::Bare},
    {ErrorKind::AddrNotAvailable, StatusCode::Internal, Text::Bare},
    {ErrorKind::BrokenPipe, StatusCode::Internal, Text::Bare},
    {ErrorKind::AlreadyExists, StatusCode::AlreadyExists, Text::Bare},
    {ErrorKind::DirectoryNotEmpty, StatusCode::Internal, Text::Display},
    {ErrorKind::WouldBlock, StatusCode::Internal, Text::Bare},
    {ErrorKind::InvalidInput, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::InvalidData, StatusCode::DataLoss, Text::Bare},
    {ErrorKind::TimedOut, StatusCode::DeadlineExceeded, Text::Bare},
    {ErrorKind::WriteZero, StatusCode::Internal, Text::Bare},
    {ErrorKind::Interrupted, StatusCode::Internal, Text::Bare},
    {ErrorKind::Unsupported, StatusCode::Unimplemented, Text::Bare},
    {ErrorKind::UnexpectedEof, StatusCode::Internal, Text::Bare},
    {ErrorKind::OutOfMemory, StatusCode::ResourceExhausted, Text::Bare},
    {ErrorKind::InvalidUrl, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::IsADirectory, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::IsARegularFile, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::NotADirectory, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::LocationChanged, StatusCode::InvalidArgument, Text::Bare},
    {ErrorKind::NeedRelogin, StatusCode::Internal, Text::Display},
    {ErrorKind::InvalidLogin, StatusCode::Unauthenticated, Text::Bare},
    {ErrorKind::InvalidJsonString, StatusCode::Internal, Text::Display},
    {ErrorKind::InvalidXmlString, StatusCode::Internal, Text::Display},
    {ErrorKind::TooManyRequests, StatusCode::Unavailable, Text::Bare},
    {ErrorKind::OnedriveError, StatusCode::Internal, Text::Display},
    {ErrorKind::GoogleDriveError, StatusCode::Internal, Text::Display},
    {ErrorKind::Other, StatusCode::Unknown, Text::Bare},
    // Wrapping kinds: the wrapped error's own text.
    {ErrorKind::Io, StatusCode::Internal, Text::Bare},
    {ErrorKind::JsonError, StatusCode::Internal, Text::Bare},
    {ErrorKind::XmlError, StatusCode::Internal, Text::Bare},
    {ErrorKind::KeyValueStoreError, StatusCode::Internal, Text::Bare},
    {ErrorKind::HttpProtocolError, StatusCode::Internal, Text::Bare},
    {ErrorKind::HttpMessageError, StatusCode::Internal, Text::Bare},
    {ErrorKind::UrlParse, StatusCode::Internal, Text::Bare},
    {ErrorKind::CookieStore, StatusCode::Internal, Text::Bare},
    {ErrorKind::RapidUpload, StatusCode::Internal, Text::Bare},
    {ErrorKind::TomlDeserialze, StatusCode::Internal, Text::Bare},
    {ErrorKind::TomlSerialze, StatusCode::Internal, Text::Bare},
    {ErrorKind::WinFspError, StatusCode::Internal, Text::Bare},
    {ErrorKind::Base64DecodeError, StatusCode::Internal, Text::Bare},
    {ErrorKind::WebDavClientError, StatusCode::Internal, Text::Bare},
    // The rest: the full display text.
    {ErrorKind::MessagePackError, StatusCode::Internal, Text::Display},
    {ErrorKind::WebSocket, StatusCode::Internal, Text::Display},
    {ErrorKind::PooledHttpClientError, StatusCode::Internal, Text::Display},
    {ErrorKind::CloudApiError, StatusCode::Internal, Text::Display},
    {ErrorKind::Download, StatusCode::Internal, Text::Display},
    {ErrorKind::UploadError, StatusCode::Internal, Text::Display},
    {ErrorKind::FixedWidthCodecError, StatusCode::Internal, Text::Display},
    {ErrorKind::BaiduError, StatusCode::Internal, Text::Display},
    {ErrorKind::AliyunDriveError, StatusCode::Internal, Text::Display},
    {ErrorKind::NotifyError, StatusCode::Internal, Text::Display},
    {ErrorKind::SqliteError, StatusCode::Internal, Text::Display},
    {ErrorKind::ConnectionPoolError, StatusCode::Internal, Text::Display},
};

TEST(ErrorToStatus, EveryKindHasItsCodeAndText) {
    for (const auto& c : kKindCases) {
        // Every kind gets the same text, so a difference between two rows can come only from the
        // kind.
        const CoreError error = make_error(c.kind, "a/b.txt gone");
        const Status status = error_to_status(error);
        SCOPED_TRACE(error_kind_name(c.kind));
        EXPECT_EQ(status.code, c.code);
        // For display kinds the expected text comes from the error itself, so this line proves
        // which text is chosen but not how it is worded. The wording is pinned by the literal
        // strings in DisplayKindsCarryTheirPrefix.
        EXPECT_EQ(status.message, c.text == Text::Bare ? "a/b.txt gone" : error.display());
        EXPECT_TRUE(status.metadata.empty());
    }
}

TEST(ErrorToStatus, AnIoErrorOfANameTooLongIsTheCallersAsAPathTooLongIs) {
    // Both errors come from io_error_from_errno, so the errno alone makes the difference:
    // ENAMETOOLONG gets the same code as the PathTooLong row of the table, while EIO gets the
    // Internal of the Io row.
    const Status too_long = error_to_status(kit::io_error_from_errno(ENAMETOOLONG, "x is too long"));
    EXPECT_EQ(too_long.code, StatusCode::InvalidArgument);
    EXPECT_EQ(error_to_status(kit::io_error_from_errno(EIO, "x")).code, StatusCode::Internal);
}

TEST(ErrorToStatus, DisplayKindsCarryTheirPrefix) {
    // Literal strings are used here because clients see these texts; a changed prefix would pass
    // the table test, which compares against display(), but fails here.
    EXPECT_EQ(error_to_status(make_error(ErrorKind::NeedRelogin, "x")).message,
              "relogin needed x");
    EXPECT_EQ(error_to_status(make_error(ErrorKind::DirectoryNotEmpty, "x")).message,
              "DirectoryNotEmpty x");
    // The arguments appear in order: the first two become "Cloud 115(7)", the third the code 990
    // and the fourth the message "bad". The words "api error" occur twice, once as the prefix of
    // the kind and once inside its text.
    EXPECT_EQ(error_to_status(CoreError::cloud_api("115", "7", "990", "bad")).message,
              "api error Cloud 115(7) api error: code: 990, message: bad");
}

TEST(ErrorToStatus, HttpErrorsByStatusNumberWithTheBareMessage) {
    // Only listed numbers have a code of their own. 400, 402 and 502 stand for the rest and end as
    // Internal, so a client error is not turned into InvalidArgument and 502 is not treated like
    // 503 or 504.
    const std::vector<std::pair<std::uint16_t, StatusCode>> cases = {
        {401, StatusCode::Unauthenticated}, {403, StatusCode::PermissionDenied},
        {404, StatusCode::NotFound},        {405, StatusCode::Unimplemented},
        {409, StatusCode::AlreadyExists},   {429, StatusCode::ResourceExhausted},
        {500, StatusCode::Internal},        {503, StatusCode::Unavailable},
        {504, StatusCode::DeadlineExceeded}, {400, StatusCode::Internal},
        {402, StatusCode::Internal},        {502, StatusCode::Internal},
    };
    for (const auto& [http, code] : cases) {
        SCOPED_TRACE(http);
        const Status status = error_to_status(CoreError::http(http, "server said no"));
        EXPECT_EQ(status.code, code);
        // The HTTP number does not appear in the text; the client learns of it only through the
        // status code.
        EXPECT_EQ(status.message, "server said no");
        EXPECT_TRUE(status.metadata.empty());
    }
}

TEST(ErrorToStatus, HttpClientTimeOutIsDeadlineExceededWhateverItSays) {
    // The text speaks of a refused connection on purpose: the code must follow from the curl
    // result and not from words in the message.
    const CoreError timed_out = curl_error(CURLE_OPERATION_TIMEDOUT, "connection refused, then");
    EXPECT_EQ(error_to_status(timed_out).code, StatusCode::DeadlineExceeded);
    // Errors from curl answer with their display text, unlike the HTTP status errors above, which
    // answer with the bare message.
    EXPECT_EQ(error_to_status(timed_out).message, timed_out.display());
    const CoreError refused = curl_error(CURLE_COULDNT_CONNECT, "");
    EXPECT_EQ(error_to_status(refused).code, StatusCode::Internal);
    EXPECT_EQ(error_to_status(refused).message, refused.display());
}

// A name longer than its storage keeps is the caller's to change; other
// I/O failures stay internal.
TEST(ErrorToStatus, ANameTooLongIsAnInvalidArgumentOtherIoFailuresInternal) {
    // The message contains quotes and a number, and must reach the client exactly as the error's
    // payload, without a prefix, so that the user can read which name to shorten.
    const CoreError too_long = cloudapi::kit::io_error_from_errno(ENAMETOOLONG, "\"n\" is longer than 255 bytes once stored");
    EXPECT_EQ(error_to_status(too_long).code, StatusCode::InvalidArgument);
    EXPECT_EQ(error_to_status(too_long).message, too_long.payload_text());
    const CoreError io = cloudapi::kit::io_error_from_errno(EIO, "read failed");
    EXPECT_EQ(error_to_status(io).code, StatusCode::Internal);
}

}  // namespace
