// Making local-folder accounts from a saved account record at start-up.
#pragma once

namespace cloudapi::storages::apilocalfile {

// Adds the local-folder storage's builder to the account builders under
// "LocalFsAPI".
void register_local_fs_account_builder();

}  // namespace cloudapi::storages::apilocalfile
