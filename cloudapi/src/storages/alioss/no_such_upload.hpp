// The store's answer that it no longer knows a multipart upload id: the
// upload expired (after some days), was aborted or was completed. Nothing
// sent to that id can succeed again, so the upload starts afresh.
#pragma once

#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::alioss {

using kit::CoreError;

// A 404 reply whose error code is "NoSuchUpload".
bool says_no_such_upload(int status, std::string_view body);

// The error that tells the caller to start a new upload.
CoreError no_such_upload_error();
bool is_no_such_upload(const CoreError& error);

}  // namespace cloudapi::storages::alioss
