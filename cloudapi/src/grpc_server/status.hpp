// The outcome of a failed call as gRPC carries it: a status code, a text
// and extra fields, sent either as the trailers of a reply or, when there
// is no reply at all, in a trailers-only response head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace cloudapi::grpc_server {

enum class StatusCode : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

struct Status {
    StatusCode code = StatusCode::Ok;
    std::string message;
    // Extra fields sent with the status ("grpc-accept-encoding", ...).
    net::HeaderMap metadata;
};

// The "grpc-message" form of a status text: bytes below 0x20, above 0x7E
// and "%" itself become "%XX" (upper-case hex), as the gRPC protocol
// prescribes; clients decode every "%XX", so a literal "%" must be escaped.
std::string percent_encode_message(std::string_view text);

// "grpc-status", then "grpc-message" when the text is not empty.
net::HeaderMap status_fields(const Status& status);

// HTTP 200: "content-type" "application/grpc", the status's metadata, then
// its status fields; the response has no body.
net::ResponseHead trailers_only_head(const Status& status);

// True for the names a handler's metadata may not set ("te", "user-agent",
// "content-type", "grpc-message", "grpc-message-type", "grpc-status").
bool is_reserved_field(std::string_view name);

}  // namespace cloudapi::grpc_server
