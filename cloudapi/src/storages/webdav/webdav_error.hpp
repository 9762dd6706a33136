// The error of a WebDAV exchange as the rest of the system sees it.
#pragma once

#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::storages::webdav {

using kit::CoreError;

// WebDavClientError carrying `code` (the HTTP status of a refusal, else 0)
// and the text.
CoreError webdav_error(std::string text, int code = 0);

// The HTTP status a WebDavClientError carries; 0 for none.
int webdav_error_status(const CoreError& error);

}  // namespace cloudapi::storages::webdav
