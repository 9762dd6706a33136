// Rebuilding saved 115 web accounts at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "storages/api115/cloud115_api.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;

// The account of a saved login record: its four cookies (byte fields as
// lower-case hexadecimal) filed for the service's domain, path "/", a year
// from now, and read back as a session; the user name is the saved one.
// MessagePackError for a record that does not read.
Result<std::shared_ptr<Cloud115API>> restore_cloud115_api(std::span<const std::uint8_t> login_record,
                                                          std::string username,
                                                          std::shared_ptr<const Cloud115Cipher> cipher);

// Adds the builder of kind "115" (with the process's cipher constants).
void register_115_account_builder();

}  // namespace cloudapi::storages::api115
