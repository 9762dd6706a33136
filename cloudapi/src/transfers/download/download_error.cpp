/*
 * Turns download failures into text for logs and read errors, and extracts the failure from a
 * general CoreError.
 */
#include "transfers/download/download_error.hpp"

#include "kit/text_forms.hpp"

namespace cloudapi::transfers::download {

using kit::CoreError;
using kit::DownloadFailure;
using kit::ErrorKind;
using kit::debug_quoted;

std::string download_error_form(const DownloadError& error) {
    const char* name = error.kind == DownloadError::Case::Recoverable ? "Recoverable" : "FatalError";
    return std::string(name) + "(" + debug_quoted(error.message) + ")";
}

std::string download_error_form(const std::optional<DownloadError>& error) {
    if (!error) return "None";
    return "Some(" + download_error_form(*error) + ")";
}

std::optional<DownloadError> download_error_of(const CoreError& error) {
    if (error.kind() != ErrorKind::Download) return std::nullopt;
    // The kind alone does not prove which payload is held; get_if yields null for another one, and
    // the result is then empty instead of an exception.
    if (const auto* failure = std::get_if<DownloadFailure>(&error.payload())) return *failure;
    return std::nullopt;
}

}  // namespace cloudapi::transfers::download
