// The text forms of a download failure (DownloadFailure of core_error.hpp):
// the last failure a Downloader saw, shown in logs and read errors.
#pragma once

#include <optional>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::transfers::download {

using kit::CoreError;
using kit::DownloadFailure;

using DownloadError = DownloadFailure;

// Recoverable("text") or FatalError("text"), the text quoted with escapes.
std::string download_error_form(const DownloadError& error);
// None, or Some(<form>).
std::string download_error_form(const std::optional<DownloadError>& error);

// The DownloadError a Download kind of CoreError carries, if any.
std::optional<DownloadError> download_error_of(const CoreError& error);

}  // namespace cloudapi::transfers::download
