/*
 * Turns errors into gRPC statuses by putting the error's kind through a fixed series of tests; the
 * first branch that returns settles both the code and the form of the text. HTTP errors are judged
 * by their status number, HTTP client errors by the curl code, text kinds by a table and Io errors
 * by errno, while what is left becomes Internal. The payload's type has to agree with the kind:
 * HTTP errors and text kinds are read with std::get, which throws on a mismatch.
 */
#include "grpc_server/error_status.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include "http_client/redact.hpp"

namespace cloudapi::grpc_server {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::HttpErrorInfo;
using kit::is_message_kind;

namespace {

// A message kind without a case of its own answers Internal. GeneralFailure shares its code with
// PermissionDenied, so a client can tell those two apart only by the text.
StatusCode text_kind_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::GeneralFailure:
        case ErrorKind::PermissionDenied:
            return StatusCode::PermissionDenied;
        case ErrorKind::NotFound:
            return StatusCode::NotFound;
        case ErrorKind::InsufficientStorage:
        case ErrorKind::OutOfMemory:
            return StatusCode::ResourceExhausted;
        case ErrorKind::AlreadyExists:
            return StatusCode::AlreadyExists;
        case ErrorKind::InvalidInput:
        case ErrorKind::InvalidUrl:
        case ErrorKind::IsADirectory:
        case ErrorKind::IsARegularFile:
        case ErrorKind::NotADirectory:
        case ErrorKind::LocationChanged:
        // A path too long for its storage is the caller's to shorten.
        case ErrorKind::PathTooLong:
            return StatusCode::InvalidArgument;
        case ErrorKind::InvalidData:
            return StatusCode::DataLoss;
        case ErrorKind::TimedOut:
            return StatusCode::DeadlineExceeded;
        case ErrorKind::Unsupported:
            return StatusCode::Unimplemented;
        case ErrorKind::InvalidLogin:
            return StatusCode::Unauthenticated;
        case ErrorKind::TooManyRequests:
            return StatusCode::Unavailable;
        case ErrorKind::Other:
            return StatusCode::Unknown;
        default:
            return StatusCode::Internal;
    }
}

// Takes six kinds out of is_message_kind. They are not wrapping kinds either, so error_to_status
// carries them to its last line: Internal with the display text. A kind let through here must hold
// a std::string.
bool is_text_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DirectoryNotEmpty:
        case ErrorKind::NeedRelogin:
        case ErrorKind::InvalidJsonString:
        case ErrorKind::InvalidXmlString:
        case ErrorKind::OnedriveError:
        case ErrorKind::GoogleDriveError:
            return false;
        default:
            return is_message_kind(kind);
    }
}

// Decides the text more than the code: a kind listed here answers payload_text(), one that reaches
// the end unlisted answers display(), and both are Internal unless an errno test settled the
// matter first.
bool is_wrapping_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io:
        case ErrorKind::JsonError:
        case ErrorKind::XmlError:
        case ErrorKind::KeyValueStoreError:
        case ErrorKind::HttpProtocolError:
        case ErrorKind::HttpMessageError:
        case ErrorKind::UrlParse:
        case ErrorKind::CookieStore:
        case ErrorKind::RapidUpload:
        case ErrorKind::TomlDeserialze:
        case ErrorKind::TomlSerialze:
        case ErrorKind::WinFspError:
        case ErrorKind::Base64DecodeError:
        case ErrorKind::WebDavClientError:
            return true;
        default:
            return false;
    }
}

// Statuses without a case answer Internal, so 400 and 500 come out alike. A remote 429 becomes
// ResourceExhausted, while the TooManyRequests kind becomes Unavailable in text_kind_code.
StatusCode http_status_code(std::uint16_t status) {
    switch (status) {
        case 401: return StatusCode::Unauthenticated;
        case 403: return StatusCode::PermissionDenied;
        case 404: return StatusCode::NotFound;
        case 405: return StatusCode::Unimplemented;
        case 409: return StatusCode::AlreadyExists;
        case 429: return StatusCode::ResourceExhausted;
        case 503: return StatusCode::Unavailable;
        case 504: return StatusCode::DeadlineExceeded;
        default: return StatusCode::Internal;
    }
}

}  // namespace

Status http_client_error_to_status(const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    // get_if gives null for a payload of another type; the null test comes first, so such an error
    // counts as no time-out and answers Internal.
    const bool timed_out = facility != nullptr && facility->code == CURLE_OPERATION_TIMEDOUT;
    return Status{timed_out ? StatusCode::DeadlineExceeded : StatusCode::Internal, error.display(), {}};
}

Status error_to_status(CoreError error) {
    const ErrorKind kind = error.kind();
    if (kind == ErrorKind::HttpError) {
        const auto& info = std::get<HttpErrorInfo>(error.payload());
        return Status{http_status_code(info.status), http_client::redact_text(info.message), {}};
    }
    if (kind == ErrorKind::HttpClientError) {
        return http_client_error_to_status(error);
    }
    if (is_text_kind(kind)) {
        return Status{text_kind_code(kind), http_client::redact_text(std::get<std::string>(error.payload())), {}};
    }
    // Has to come before the wrapping test, which also accepts Io and would answer EEXIST with
    // Internal. An Io error with another errno, EACCES for instance, or without a FacilityError
    // falls through to that test.
    if (kind == ErrorKind::Io) {
        // A name too long, one the storage would hold as another, or one
        // whose stored form another file bears: the caller's to change.
        const auto* facility = std::get_if<FacilityError>(&error.payload());
        if (facility != nullptr && (facility->code == EINVAL || facility->code == ENAMETOOLONG)) {
            return Status{StatusCode::InvalidArgument, error.payload_text(), {}};
        }
        if (facility != nullptr && facility->code == EEXIST) {
            return Status{StatusCode::AlreadyExists, error.payload_text(), {}};
        }
    }
    if (is_wrapping_kind(kind)) {
        // A name or path that a storage found too long answers as one the
        // tree refused before (PathTooLong), not as a fault of the service.
        const auto* facility = std::get_if<FacilityError>(&error.payload());
        const bool too_long = kind == ErrorKind::Io && facility != nullptr && facility->code == ENAMETOOLONG;
        return Status{too_long ? StatusCode::InvalidArgument : StatusCode::Internal, error.payload_text(), {}};
    }
    return Status{StatusCode::Internal, error.display(), {}};
}

}  // namespace cloudapi::grpc_server
