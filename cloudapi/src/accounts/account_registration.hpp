// Registering an account storage as a whole: its record in the registry of
// storages, its folder in the virtual tree and its background task.
#pragma once

#include <string>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using vfs::provider::RegisteredStorage;

// Starts the task that runs the storage's periodic_refresh once.
TaskHandle<void> start_account_task(vfs::provider::SharedProvider storage);

// Puts the storage into the record's task cell after aborting the task
// that was there.
void restart_account_task(const RegisteredStorage& record, vfs::provider::SharedProvider storage);

// Registers a signed-in storage. An account that is registered already keeps
// its folder and download settings and gets the new storage and a new task;
// a new account gets `dir_name` (one folder in the root) and its folder is
// created. With `save` the registry files are saved, marked for upload unless
// the storage stays out of account synchronisation.
Task<VoidResult> add_cloud_api(vfs::provider::SharedProvider storage, std::string dir_name, bool save);

// Saves the registry in a task of its own; the outcome is dropped.
void save_cloudapi_data_in_background(bool upload);

}  // namespace cloudapi::accounts
