// The one place where an error of the lower layers becomes the status a
// failed API call answers with.
#pragma once

#include "kit/core_error.hpp"
#include "grpc_server/status.hpp"

namespace cloudapi::grpc_server {

using kit::CoreError;

// Total over every kind; no I/O, no lock, no log line. Text kinds answer
// their bare text, wrapping kinds the wrapped error's own text, the rest
// the error's full display text. The status carries no extra metadata.
Status error_to_status(CoreError error);

// An error of the HTTP client: 4 for a time-out, else 13, with the error's
// display text.
Status http_client_error_to_status(const CoreError& error);

}  // namespace cloudapi::grpc_server
