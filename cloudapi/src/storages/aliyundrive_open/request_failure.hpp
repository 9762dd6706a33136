// The error of a refused request of the open platform's REST API, once
// the request core sends it no more: AliyunDriveError with the code and
// message of the platform's error body, else PermissionDenied "Status:
// <status and reason>, Err: <redacted excerpt of the body>".
#pragma once

#include <cstdint>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::CoreError;

CoreError aliyundrive_failure_error(std::uint16_t status, const std::string& body);

}  // namespace cloudapi::storages::aliyundrive_open
