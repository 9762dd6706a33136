/*
 * Sorts a storage error into a few classes and gives each an HTTP status, in two steps so that
 * callers can use the class by itself.
 */
#include "web/read_failure.hpp"

#include <variant>

#include <curl/curl.h>

namespace cloudapi::web {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;

ReadFailure read_failure_of(const CoreError& error) {
    switch (error.kind()) {
        case ErrorKind::NotFound: return ReadFailure::Gone;
        case ErrorKind::Download: return ReadFailure::Changed;
        case ErrorKind::TimedOut: return ReadFailure::NoAnswer;
        case ErrorKind::ConnectionRefused:
        case ErrorKind::ConnectionReset:
        case ErrorKind::ConnectionAborted:
        case ErrorKind::NotConnected: return ReadFailure::Unreachable;
        case ErrorKind::HttpClientError: {
            // The kind alone does not tell a timeout from other transfer failures; the curl code
            // in the payload does. A payload of another type gives null and counts as Unreachable,
            // hence 502 rather than 504.
            const auto* facility = std::get_if<FacilityError>(&error.payload());
            if (facility != nullptr && facility->code == CURLE_OPERATION_TIMEDOUT) return ReadFailure::NoAnswer;
            return ReadFailure::Unreachable;
        }
        default: return ReadFailure::Other;
    }
}

std::uint16_t read_failure_status(ReadFailure failure) {
    switch (failure) {
        case ReadFailure::Gone: return 404;
        case ReadFailure::Changed: return 503;
        case ReadFailure::Unreachable: return 502;
        case ReadFailure::NoAnswer: return 504;
        case ReadFailure::Other: return 500;
    }
    // Reached only for a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator is not handled above.
    return 500;
}

}  // namespace cloudapi::web
