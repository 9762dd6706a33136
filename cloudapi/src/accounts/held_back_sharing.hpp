// Records held back by the restore (kinds this build cannot serve, records
// that do not read) still belong to the user: the account service's copy
// of the shared accounts carries them, and a password change seals them
// again, so that neither an upload nor a new password loses them on this
// or any other device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/cloud_api_records.hpp"
#include "accounts/registry_files.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::accounts {

using kit::Result;

// The compact list the account service keeps: `shared` (already sealed,
// written as they are) followed by the held-back records of
// "cloudapidata.json" whose account `shared` does not name again, each as
// it was read but without its downloader settings.
Result<std::string> service_account_list_text(const std::vector<CloudAPIConfig>& shared,
                                              const std::vector<HeldBackRecord>& held_back);

// The held-back records with every sealed login record that opens with
// `old_password` sealed again with `new_password`; a record that does not
// open with the old password, or has no sealed login record, stays as it is.
std::vector<HeldBackRecord> reseal_held_back_records(std::vector<HeldBackRecord> held_back,
                                                     std::string_view old_password,
                                                     std::string_view new_password);

}  // namespace cloudapi::accounts
