// Storage kinds this build cannot serve, though users may have added their
// accounts elsewhere: their saved records are read (so that a damaged one
// is told apart) and then refused, which keeps them in the registry files
// and in the account service's copy, untouched, for a build that serves them.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::unsupported {

using kit::CoreError;

inline constexpr std::string_view kBaiduPanName = "百度网盘";
inline constexpr std::string_view kXunleiName = "迅雷云盘";
inline constexpr std::string_view kXunleiOpenName = "迅雷云盘open";
inline constexpr std::string_view kGoogleDriveName = "GoogleDrive";
inline constexpr std::string_view kOneDriveName = "OneDrive";

// Unsupported "<storage name> accounts are not supported in this build".
CoreError unsupported_account_error(std::string_view storage_name);

// Unsupported "<method> is not supported for <storage name>".
CoreError unsupported_sign_in_error(std::string_view method, std::string_view storage_name);

// Adds the builders of the five kinds above: each reads the decrypted login
// record with its kind's reader (a record that does not read fails with the
// reader's MessagePackError) and then fails with unsupported_account_error.
// Start-up calls it before the saved accounts are restored.
void register_unsupported_account_builders();

}  // namespace cloudapi::storages::unsupported
