// The account steps of the serving process's start-up, in this order:
// install_account_services() once before the web front starts;
// restore_account_at_startup() in every initialisation attempt (its error
// fails the attempt); start_account_tasks() once, after the first attempt
// that got past the restore.
#pragma once

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::VoidResult;

// Registers the account builders of the built-in storages, makes the
// registry save through the process's client and sets its logout handler.
void install_account_services();

// Loads the saved sign-in ("tavrinconf.json"), falls back to the device
// account (MANUFACTURER_ID) when there is none, then rebuilds the saved
// cloud accounts. Without a configured account service it restores from the
// registry files alone and sends nothing.
Task<VoidResult> restore_account_at_startup();

// Spawns the registry uploader and the account-status refresher on the main
// runtime.
void start_account_tasks();

}  // namespace cloudapi::accounts
