// The one error type of the program. Every fallible function returns
// Result<T>; library exceptions are caught where the library is called and
// converted here, so nothing is thrown across module boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace cloudapi::kit {

// Declaration order is part of the contract: other modules map kinds to API
// status codes and file-system status codes by kind.
enum class ErrorKind : std::uint8_t {
    GeneralFailure,
    NotFound,
    NotDirectory,
    NotRegulaFile,
    PermissionDenied,
    InsufficientStorage,
    LoopDetected,
    PathTooLong,
    TooLarge,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    DirectoryNotEmpty,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InvalidUrl,
    IsADirectory,
    IsARegularFile,
    NotADirectory,
    LocationChanged,
    NeedRelogin,
    InvalidLogin,
    InvalidJsonString,
    InvalidXmlString,
    TooManyRequests,
    OnedriveError,
    GoogleDriveError,
    Other,
    Io,
    JsonError,
    XmlError,
    MessagePackError,
    KeyValueStoreError,
    HttpClientError,
    WebSocket,
    HttpProtocolError,
    HttpMessageError,
    PooledHttpClientError,
    UrlParse,
    CookieStore,
    CloudApiError,
    Download,
    RapidUpload,
    UploadError,
    TomlDeserialze,
    TomlSerialze,
    WinFspError,
    Base64DecodeError,
    WebDavClientError,
    FixedWidthCodecError,
    BaiduError,
    AliyunDriveError,
    NotifyError,
    SqliteError,
    ConnectionPoolError,
    HttpError,
};

inline constexpr int kErrorKindCount = 68;

// The name of a kind exactly as declared ("NotRegulaFile", "TomlDeserialze").
const char* error_kind_name(ErrorKind kind);

// Whether the kind carries a plain message (GeneralFailure … Other).
bool is_message_kind(ErrorKind kind);

// A failure of a general facility (I/O, JSON, TOML, SQLite, curl, ...),
// kept as that facility reported it: its numeric code and its own text.
struct FacilityError {
    int code = 0;
    std::string text;

    bool operator==(const FacilityError&) const = default;
};

struct CloudApiErrorInfo {
    std::string api_name;
    std::string api_user;
    std::string code;
    std::string message;

    bool operator==(const CloudApiErrorInfo&) const = default;
};

struct HttpErrorInfo {
    std::uint16_t status = 0;
    std::string message;

    bool operator==(const HttpErrorInfo&) const = default;
};

struct BaiduErrorInfo {
    std::int64_t errno_ = 0;
    std::string errmsg;

    bool operator==(const BaiduErrorInfo&) const = default;
};

struct AliyunDriveErrorInfo {
    std::string code;
    std::string message;

    bool operator==(const AliyunDriveErrorInfo&) const = default;
};

struct DownloadFailure {
    enum class Case : std::uint8_t { Recoverable, FatalError };
    Case kind = Case::Recoverable;
    std::string message;

    bool operator==(const DownloadFailure&) const = default;
};

struct UploadFailure {
    enum class Case : std::uint8_t { Recoverable, Fatal };
    Case kind = Case::Recoverable;
    std::string message;

    bool operator==(const UploadFailure&) const = default;
};

struct RapidUploadFailure {
    enum class Case : std::uint8_t {
        HashType,
        NotSupported,
        CantRapidUpload,
        Server,
        InvalidFilename,
        FileNameExists,
        Fatal,
    };
    Case kind = Case::HashType;
    std::string message;

    bool operator==(const RapidUploadFailure&) const = default;
};

class CoreError {
public:
    using Payload = std::variant<std::string, FacilityError, CloudApiErrorInfo, HttpErrorInfo,
                                 BaiduErrorInfo, AliyunDriveErrorInfo, DownloadFailure,
                                 UploadFailure, RapidUploadFailure>;

    // A message kind (GeneralFailure … Other).
    CoreError(ErrorKind kind, std::string message);
    // A facility kind (Io … ConnectionPoolError, except the record kinds).
    CoreError(ErrorKind kind, FacilityError error);

    static CoreError cloud_api(std::string api_name, std::string api_user, std::string code,
                               std::string message);
    static CoreError http(std::uint16_t status, std::string message);
    static CoreError baidu(std::int64_t errno_, std::string errmsg);
    static CoreError aliyun_drive(std::string code, std::string message);
    static CoreError download(DownloadFailure::Case kind, std::string message);
    static CoreError upload(UploadFailure::Case kind, std::string message);
    static CoreError rapid_upload(RapidUploadFailure::Case kind, std::string message);

    ErrorKind kind() const { return kind_; }
    const Payload& payload() const { return payload_; }

    // The message of a message kind, else empty.
    const std::string& message() const;
    // The HTTP status of an HttpError, else 0.
    std::uint16_t http_status() const;

    // Display form: the kind's prefix immediately followed by the payload's text.
    std::string display() const;
    // The payload's own text, without the kind's prefix (a wrapped
    // facility error's text as the facility gave it).
    std::string payload_text() const;
    // Diagnostic form: the kind name and the payload field by field.
    std::string diagnostic() const;

    bool operator==(const CoreError&) const = default;

private:
    // Tagged so that CoreError(kind, "text") picks the message constructor.
    struct FromPayload {};
    CoreError(ErrorKind kind, Payload payload, FromPayload);

    ErrorKind kind_;
    Payload payload_;
};

template <class T>
using Result = std::expected<T, CoreError>;

using VoidResult = Result<void>;

inline std::unexpected<CoreError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(CoreError(kind, std::move(message)));
}

inline std::unexpected<CoreError> fail(CoreError error) {
    return std::unexpected(std::move(error));
}

// A message kind gets `text` as its message; any other kind gets a
// FacilityError with code 0 and `text` (for failures found by our own checks
// on a facility's output, such as a JSON field of the wrong type).
CoreError make_error(ErrorKind kind, std::string text);

std::string format_core_error(const CoreError& error);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
const char* http_reason_phrase(std::uint16_t status);

// Conversions from facility failures. Each keeps the facility's own code and text.
CoreError io_error(const std::error_code& ec, std::string_view context = {});
CoreError io_error_from_errno(int err, std::string_view context = {});
CoreError json_error(const std::exception& e);
CoreError toml_deserialize_error(const std::exception& e);
CoreError toml_serialize_error(const std::exception& e);
CoreError sqlite_error(int code, std::string_view text);
CoreError curl_error(int code, std::string_view text);
CoreError url_parse_error(const std::error_code& ec, std::string_view input);
CoreError xml_error(std::string_view text, std::ptrdiff_t offset);
CoreError message_pack_error(std::string_view text);
CoreError base64_decode_error(std::string_view text);

}  // namespace cloudapi::kit
