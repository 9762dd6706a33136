/*
 * Builds the program's error values and turns them into text. An error is a kind plus a payload
 * variant; the public constructors, the named factories and the conversions from library failures
 * all end in one private constructor. For text, the kind selects a row of kKinds and the payload's
 * type selects a branch of payload_display or payload_diagnostic, and the result passes through
 * redact_text. The stored payload itself is not masked, so text meant to leave the process has to
 * come from display, payload_text or diagnostic rather than from payload() or message().
 */
#include "kit/core_error.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "kit/redact.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::kit {

namespace {

// The name heads the diagnostic text, the prefix the display text. Each prefix ends in a space
// because display() joins it to the payload text with nothing between.
struct KindInfo {
    const char* name;
    const char* prefix;
};

// Indexed by ErrorKind; the order must follow the enumeration.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"GeneralFailure", "GeneralFailure "},
    {"NotFound", "NotFound "},
    {"NotDirectory", "NotDirectory "},
    {"NotRegulaFile", "NotRegulaFile "},
    {"PermissionDenied", "PermissionDenied "},
    {"InsufficientStorage", "InsufficientStorage "},
    {"LoopDetected", "LoopDetected "},
    {"PathTooLong", "PathTooLong "},
    {"TooLarge", "TooLarge "},
    {"ConnectionRefused", "ConnectionRefused "},
    {"ConnectionReset", "ConnectionReset "},
    {"ConnectionAborted", "ConnectionAborted "},
    {"NotConnected", "NotConnected "},
    {"AddrInUse", "AddrInUse "},
    {"AddrNotAvailable", "AddrNotAvailable "},
    {"BrokenPipe", "BrokenPipe "},
    {"AlreadyExists", "AlreadyExists "},
    {"DirectoryNotEmpty", "DirectoryNotEmpty "},
    {"WouldBlock", "WouldBlock "},
    {"InvalidInput", "InvalidInput "},
    {"InvalidData", "InvalidData "},
    {"TimedOut", "TimedOut "},
    {"WriteZero", "WriteZero "},
    {"Interrupted", "Interrupted "},
    {"Unsupported", "Unsupported "},
    {"UnexpectedEof", "UnexpectedEof "},
    {"OutOfMemory", "OutOfMemory "},
    {"InvalidUrl", "InvalidUrl "},
    {"IsADirectory", "IsADirectory "},
    {"IsARegularFile", "IsARegularFile "},
    // The misspelt prefix is the established display text.
    {"NotADirectory", "NotADicrectory "},
    {"LocationChanged", "LocationChanged "},
    {"NeedRelogin", "relogin needed "},
    {"InvalidLogin", "invalid login "},
    {"InvalidJsonString", "invalid json string "},
    {"InvalidXmlString", "invalid xml string "},
    {"TooManyRequests", "too many requests "},
    {"OnedriveError", "onedrive error "},
    {"GoogleDriveError", "google drive error "},
    {"Other", "Other "},
    {"Io", "IO Error "},
    {"JsonError", "json error "},
    {"XmlError", "xml error "},
    {"MessagePackError", "message pack error "},
    {"KeyValueStoreError", "key value store error "},
    {"HttpClientError", "http client error "},
    {"WebSocket", "WebSocket error "},
    {"HttpProtocolError", "http protocol error "},
    {"HttpMessageError", "http message error "},
    {"PooledHttpClientError", "pooled http client error "},
    {"UrlParse", "url parse error "},
    {"CookieStore", "cookie store error "},
    {"CloudApiError", "api error "},
    {"Download", "download error "},
    {"RapidUpload", "rapid upload error "},
    {"UploadError", "upload error "},
    {"TomlDeserialze", "toml deserialize error "},
    {"TomlSerialze", "toml serialize error "},
    {"WinFspError", "Fsp error "},
    {"Base64DecodeError", "base64 decode error "},
    {"WebDavClientError", "web_dav client error "},
    {"FixedWidthCodecError", "fixed width codec error "},
    {"BaiduError", "baidu pan error "},
    {"AliyunDriveError", "aliyundrive error "},
    {"NotifyError", "notify error "},
    {"SqliteError", "sqlite error "},
    {"ConnectionPoolError", "connection pool error "},
    {"HttpError", "http error "},
}};

// Stops the build when the enumeration changes size and kErrorKindCount does not follow. It relies
// on HttpError staying the last kind. It does not compare the rows with the kinds, so a new kind
// needs its row put at the same position by hand.
static_assert(static_cast<int>(ErrorKind::HttpError) + 1 == kErrorKindCount);

// The index is not range-checked: the kind must be a declared one, 0 to 67.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The names follow the enumerators, which differ between the two types: a fatal download reads
// FatalError, a fatal upload Fatal.
const char* download_case_name(DownloadFailure::Case c) {
    return c == DownloadFailure::Case::Recoverable ? "Recoverable" : "FatalError";
}

const char* upload_case_name(UploadFailure::Case c) {
    return c == UploadFailure::Case::Recoverable ? "Recoverable" : "Fatal";
}

// Plays the part of KindInfo one level down: the name is for diagnostics, the prefix, again with
// its trailing space, for display.
struct RapidCaseInfo {
    const char* name;
    const char* prefix;
};

// Indexed by RapidUploadFailure::Case, so the rows keep the order of that enumeration; a new case
// needs a row at its own position and a larger array size.
constexpr std::array<RapidCaseInfo, 7> kRapidCases{{
    {"HashType", "Hash type error "},
    {"NotSupported", "Not supported error "},
    {"CantRapidUpload", "Can't rapid upload "},
    {"Server", "Server error "},
    {"InvalidFilename", "Invalid file name "},
    {"FileNameExists", "File name exists "},
    {"Fatal", "Fatal error "},
}};

const RapidCaseInfo& rapid_case(RapidUploadFailure::Case c) {
    return kRapidCases[static_cast<std::size_t>(c)];
}

// 404 gives "404 Not Found"; a status without a known phrase, such as 299, gives "299 <unknown
// status code>".
std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status));
}

// Gives the readable text of a payload, without the kind's prefix and not yet masked; display and
// payload_text do the masking. The branch is chosen at compile time by the type held.
std::string payload_display(const CoreError::Payload& payload) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::string>) {
                return p;
            } else if constexpr (std::is_same_v<P, FacilityError>) {
                // The numeric code is left out here; only the diagnostic form shows it as a field.
                return p.text;
            } else if constexpr (std::is_same_v<P, CloudApiErrorInfo>) {
                return fmt::format("Cloud {}({}) api error: code: {}, message: {}", p.api_name,
                                   p.api_user, p.code, p.message);
            } else if constexpr (std::is_same_v<P, HttpErrorInfo>) {
                return fmt::format("HttpError: status: {}, message: {}", status_text(p.status),
                                   p.message);
            } else if constexpr (std::is_same_v<P, BaiduErrorInfo>) {
                return fmt::format("(errno: {}, errmsg: {})", p.errno_, p.errmsg);
            } else if constexpr (std::is_same_v<P, AliyunDriveErrorInfo>) {
                return fmt::format("code:{}, message:{}", p.code, p.message);
            } else if constexpr (std::is_same_v<P, DownloadFailure>) {
                // The parentheses are needed: + binds more tightly than ?:, so without them the
                // message would be joined to the second literal only.
                return (p.kind == DownloadFailure::Case::Recoverable ? "Recoverable error: "
                                                                      : "Fatal error: ") +
                       p.message;
            } else if constexpr (std::is_same_v<P, UploadFailure>) {
                return (p.kind == UploadFailure::Case::Recoverable ? "recoverable error "
                                                                    : "fatal error ") +
                       p.message;
            } else {
                // The last branch accepts just this one type, so a new payload alternative does
                // not build until it has a branch of its own.
                static_assert(std::is_same_v<P, RapidUploadFailure>);
                return rapid_case(p.kind).prefix + p.message;
            }
        },
        payload);
}

// The counterpart of payload_display for diagnostics: it shows each field by name or position and
// passes every string through debug_quoted. Doubled braces in the formats are fmt's escape for a
// single brace.
std::string payload_diagnostic(const CoreError::Payload& payload) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::string>) {
                return debug_quoted(p);
            } else if constexpr (std::is_same_v<P, FacilityError>) {
                return fmt::format("FacilityError {{ code: {}, text: {} }}", p.code,
                                   debug_quoted(p.text));
            } else if constexpr (std::is_same_v<P, CloudApiErrorInfo>) {
                // The record names printed here drop the Info suffix of the C++ types; the text
                // does not follow a renaming of the struct.
                return fmt::format(
                    "CloudApiError {{ api_name: {}, api_user: {}, code: {}, message: {} }}",
                    debug_quoted(p.api_name), debug_quoted(p.api_user), debug_quoted(p.code),
                    debug_quoted(p.message));
            } else if constexpr (std::is_same_v<P, HttpErrorInfo>) {
                return fmt::format("HttpError {{ status: {}, message: {} }}", p.status,
                                   debug_quoted(p.message));
            } else if constexpr (std::is_same_v<P, BaiduErrorInfo>) {
                return fmt::format("BaiduError {{ errno: {}, errmsg: {} }}", p.errno_,
                                   debug_quoted(p.errmsg));
            } else if constexpr (std::is_same_v<P, AliyunDriveErrorInfo>) {
                return fmt::format("AliyunDriveError {{ code: {}, message: {} }}",
                                   debug_quoted(p.code), debug_quoted(p.message));
            } else if constexpr (std::is_same_v<P, DownloadFailure>) {
                // Case and message nest inside the kind's name that diagnostic() adds, so a fatal
                // download reads Download(FatalError(...)).
                return fmt::format("{}({})", download_case_name(p.kind), debug_quoted(p.message));
            } else if constexpr (std::is_same_v<P, UploadFailure>) {
                return fmt::format("{}({})", upload_case_name(p.kind), debug_quoted(p.message));
            } else {
                static_assert(std::is_same_v<P, RapidUploadFailure>);
                return fmt::format("{}({})", rapid_case(p.kind).name, debug_quoted(p.message));
            }
        },
        payload);
}

// A URL that failed to parse may still carry credentials: keep only the part
// before any query or fragment and hide user information.
std::string url_for_display(std::string_view input) {
    // Cutting the query and fragment first keeps an @ or :// inside them from being taken for part
    // of the authority. Example: u:p@h/x?k is cut to u:p@h/x, authority is 0, path is 5, at is 3,
    // and the result is ***@h/x.
    std::string_view head = input.substr(0, input.find_first_of("?#"));
    std::size_t authority = head.find("://");
    // Without a scheme the text is treated as starting with the authority, so user information is
    // hidden there too. Otherwise the 3 skips the :// itself.
    authority = authority == std::string_view::npos ? 0 : authority + 3;
    std::size_t path = head.find('/', authority);
    // Searches only before the first slash of the path, so an @ in a path (h/a@b) changes nothing.
    // The last @ is taken so that a password containing a raw @ is hidden whole. Without a slash,
    // path is npos and the whole head is searched.
    std::size_t at = head.substr(0, path).rfind('@');
    if (at == std::string_view::npos || at < authority) {
        return std::string(head);
    }
    // The tail starts at the @ itself, which therefore stays visible after the asterisks.
    return std::string(head.substr(0, authority)) + "***" + std::string(head.substr(at));
}

}  // namespace

const char* error_kind_name(ErrorKind kind) { return info(kind).name; }

// Relies on declaration order: every kind up to and including Other holds a plain message. A new
// message kind must be declared before Other, and its row in kKinds must move with it.
bool is_message_kind(ErrorKind kind) {
    return static_cast<int>(kind) <= static_cast<int>(ErrorKind::Other);
}

// Stores kind and payload as given, without checking that they fit; the factories below each fix
// the matching pair.
CoreError::CoreError(ErrorKind kind, Payload payload, FromPayload)
    : kind_(kind), payload_(std::move(payload)) {}

// The FromPayload tag leads to the private constructor; without it this call would choose the same
// constructor again and delegate to itself.
CoreError::CoreError(ErrorKind kind, std::string message)
    : CoreError(kind, std::move(message), FromPayload{}) {}

CoreError::CoreError(ErrorKind kind, FacilityError error)
    : CoreError(kind, std::move(error), FromPayload{}) {}

CoreError CoreError::cloud_api(std::string api_name, std::string api_user, std::string code,
                               std::string message) {
    // This local hides the info function for the rest of the method.
    CloudApiErrorInfo info{std::move(api_name), std::move(api_user), std::move(code),
                           std::move(message)};
    return CoreError(ErrorKind::CloudApiError, std::move(info), FromPayload{});
}

CoreError CoreError::http(std::uint16_t status, std::string message) {
    return CoreError(ErrorKind::HttpError, HttpErrorInfo{status, std::move(message)},
                     FromPayload{});
}

CoreError CoreError::baidu(std::int64_t errno_, std::string errmsg) {
    return CoreError(ErrorKind::BaiduError, BaiduErrorInfo{errno_, std::move(errmsg)},
                     FromPayload{});
}

CoreError CoreError::aliyun_drive(std::string code, std::string message) {
    return CoreError(ErrorKind::AliyunDriveError,
                     AliyunDriveErrorInfo{std::move(code), std::move(message)}, FromPayload{});
}

CoreError CoreError::download(DownloadFailure::Case kind, std::string message) {
    return CoreError(ErrorKind::Download, DownloadFailure{kind, std::move(message)},
                     FromPayload{});
}

CoreError CoreError::upload(UploadFailure::Case kind, std::string message) {
    return CoreError(ErrorKind::UploadError, UploadFailure{kind, std::move(message)},
                     FromPayload{});
}

CoreError CoreError::rapid_upload(RapidUploadFailure::Case kind, std::string message) {
    return CoreError(ErrorKind::RapidUpload, RapidUploadFailure{kind, std::move(message)},
                     FromPayload{});
}

// Looks at the payload's type, not at the kind. A FacilityError's text is not returned here;
// payload_text gives that. The reference points into this error and must not outlive it, except
// for the shared empty string, which is static so that a reference to it stays valid.
const std::string& CoreError::message() const {
    static const std::string empty;
    const auto* text = std::get_if<std::string>(&payload_);
    return text ? *text : empty;
}

// Also goes by the payload: an HttpError kind built through make_error holds a FacilityError and
// so yields 0.
std::uint16_t CoreError::http_status() const {
    const auto* http = std::get_if<HttpErrorInfo>(&payload_);
    return http ? http->status : 0;
}

// The texts below leave the process (log lines, API statuses, WebDAV
// errors) and may quote outside replies: secrets in them are masked.
std::string CoreError::display() const {
    // Masks after joining, so prefix and payload are examined as one text. NotFound with the
    // message a.txt gives "NotFound a.txt" before masking.
    return redact_text(info(kind_).prefix + payload_display(payload_));
}

std::string CoreError::payload_text() const { return redact_text(payload_display(payload_)); }

std::string CoreError::diagnostic() const {
    return redact_text(fmt::format("{}({})", info(kind_).name, payload_diagnostic(payload_)));
}

// The kind decides the payload type, which keeps message() working for message kinds. Record kinds
// such as BaiduError get a FacilityError too, without their own fields; the named factories fill
// those.
CoreError make_error(ErrorKind kind, std::string text) {
    if (is_message_kind(kind)) {
        return CoreError(kind, std::move(text));
    }
    return CoreError(kind, FacilityError{0, std::move(text)});
}

std::string format_core_error(const CoreError& error) { return error.display(); }

// The pointers are to string literals, so callers neither free nor copy them.
const char* http_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Never null, so status_text can format the result unchecked. Unlisted codes such as 306
        // end here.
        default: return "<unknown status code>";
    }
}

// On Linux, code 2 with the context "open" becomes "open: No such file or directory (os error 2)".
// The context goes into the text only; the code is kept as a number as well.
CoreError io_error(const std::error_code& ec, std::string_view context) {
    std::string text = ec.message();
    // Only these two categories hold errno-style numbers. Another category's value would mislead
    // as an "os error", so it gets no suffix, though it is still stored as the code.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        text += fmt::format(" (os error {})", ec.value());
    }
    if (!context.empty()) {
        text = fmt::format("{}: {}", context, text);
    }
    return CoreError(ErrorKind::Io, FacilityError{ec.value(), std::move(text)});
}

// Takes the number as an argument, so a caller can save errno before another call overwrites it.
CoreError io_error_from_errno(int err, std::string_view context) {
    return io_error(std::error_code(err, std::system_category()), context);
}

// Takes the base class so that any standard exception can be passed. Only the JSON library's own
// exceptions carry an id, for example 101 for a syntax error; others get code 0.
CoreError json_error(const std::exception& e) {
    const auto* json = dynamic_cast<const nlohmann::json::exception*>(&e);
    return CoreError(ErrorKind::JsonError, FacilityError{json ? json->id : 0, e.what()});
}

// The text is copied into the error, since what() need not outlive the exception. No number is
// available, hence code 0.
CoreError toml_deserialize_error(const std::exception& e) {
    return CoreError(ErrorKind::TomlDeserialze, FacilityError{0, e.what()});
}

CoreError toml_serialize_error(const std::exception& e) {
    return CoreError(ErrorKind::TomlSerialze, FacilityError{0, e.what()});
}

// The caller's text wins; when it is empty, SQLite's general text for the code stands in, such as
// "database is locked" for 5.
CoreError sqlite_error(int code, std::string_view text) {
    std::string own = text.empty() ? std::string(sqlite3_errstr(code)) : std::string(text);
    return CoreError(ErrorKind::SqliteError, FacilityError{code, std::move(own)});
}

// Same fallback as sqlite_error: code 28 with an empty text gives "Timeout was reached". The
// resulting kind is HttpClientError, as there is none named after curl.
CoreError curl_error(int code, std::string_view text) {
    std::string own = text.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(code)))
                                   : std::string(text);
    return CoreError(ErrorKind::HttpClientError, FacilityError{code, std::move(own)});
}

// The address is shortened when the error is built, not when it is shown, because payload() hands
// out the stored text without redact_text.
CoreError url_parse_error(const std::error_code& ec, std::string_view input) {
    return CoreError(ErrorKind::UrlParse,
                     FacilityError{ec.value(), fmt::format("{}: {}", ec.message(),
                                                           debug_quoted(url_for_display(input)))});
}

// The offset is kept only inside the text: "bad tag" and 17 give "bad tag at offset 17", with code
// 0.
CoreError xml_error(std::string_view text, std::ptrdiff_t offset) {
    return CoreError(ErrorKind::XmlError,
                     FacilityError{0, fmt::format("{} at offset {}", text, offset)});
}

// The view is copied into an owned string, so the error may outlive the caller's buffer.
CoreError message_pack_error(std::string_view text) {
    return CoreError(ErrorKind::MessagePackError, FacilityError{0, std::string(text)});
}

CoreError base64_decode_error(std::string_view text) {
    return CoreError(ErrorKind::Base64DecodeError, FacilityError{0, std::string(text)});
}

}  // namespace cloudapi::kit
