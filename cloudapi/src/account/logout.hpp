// Signing the user out of the account: the service is told, the stored
// credentials are forgotten, every cloud account leaves the virtual tree and
// the registry of storages, and the files that would sign the user in again
// ("tavrinconf.json", "cloudapidata.json", "fileproperties.db") are deleted.
// The accounts kept on this machine stay in "cloudapidata_local.json".
#pragma once

#include "account/heartbeat_target.hpp"
#include "account/quilmar_client.hpp"
#include "util/task.hpp"

namespace cloudapi {

// Every step runs whatever the previous ones gave; nothing fails.
Task<void> logout_by_user(QuilmarClient& client, HeartbeatTarget& target);

}  // namespace cloudapi
