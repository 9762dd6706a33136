// Rebuilding the saved cloud accounts into live storages: at start-up, and
// whenever the saved list changes while the system serves (a new sign-in).
// Only what differs from the registry is rebuilt, reloaded, renamed, added
// or removed. Records this build cannot serve are held back and written to
// the registry files again, never dropped.
#pragma once

#include <vector>

#include "accounts/cloud_api_records.hpp"
#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Result;
using kit::Task;
using kit::VoidResult;

// The storage of one saved record: nullptr when its kind has no builder or
// its login data does not open (open_sealed_login); the builder's
// error when the login record cannot be used. The record's downloader
// settings are applied to the new storage.
Result<vfs::provider::SharedProvider> create_cloud_api_from_config(const QuilmarClient& client,
                                                         const CloudAPIConfig& record);

// The list to restore: without a server copy the records of
// "cloudapidata.json" then "cloudapidata_local.json"; with one, the server
// records (each taking the downloader settings of the first file record of
// the same dir_name) then the local-only file records. Server records of
// local-only kinds are left out.
std::vector<CloudAPIConfig> merge_account_lists(const std::vector<CloudAPIConfig>& shared_file,
                                                const std::vector<CloudAPIConfig>& local_file,
                                                const std::vector<CloudAPIConfig>* server);

// Brings the registry in line with `records`: prunes the accounts no record
// names, reloads, rebuilds or renames the registered ones that differ and
// registers the new ones with their folders. Records that yield no storage
// (no builder for their kind, login data that does not open, a builder's
// failure, a folder name that is not one safe path component) are logged
// and appended to `held_back` for the file their sync_to_cloud names.
Task<VoidResult> restore_cloud_apis(const QuilmarClient& client,
                                    const std::vector<CloudAPIConfig>& records,
                                    std::vector<HeldBackRecord>& held_back);

// Confirms the sign-in (account status), fetches the server copy when
// sync_with_cloud is on, reads both registry files, merges, restores and
// saves the registry files again. With `fail_on_error` a failure of the
// sign-in steps ends it; otherwise the restore goes on from the files.
Task<VoidResult> login_and_restore_cloud_apis(QuilmarClient& client, bool fail_on_error);

}  // namespace cloudapi::accounts
