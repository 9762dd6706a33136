// Signing the user out of the account: the service is told and the stored
// credentials ("tavrinconf.json") are forgotten. With an account service,
// which keeps a copy of the accounts, every cloud account also leaves the
// virtual tree and the registry of storages, and "cloudapidata.json" and
// "fileproperties.db" are deleted (the file properties in memory with it);
// the accounts kept on this machine stay in "cloudapidata_local.json", and
// every save before the next restore writes them again. Without a service
// nothing else keeps the accounts: they all stay, with both registry files
// and the file properties.
#pragma once

#include "accounts/heartbeat_target.hpp"
#include "accounts/quilmar_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::Task;

// Every step runs whatever the previous ones gave; nothing fails.
Task<void> logout_by_user(QuilmarClient& client, HeartbeatTarget& target);

}  // namespace cloudapi::accounts
