// The API's backup messages and the backup records: settings both ways,
// and the status report of one backup.
#pragma once

#include "jobs/backup/operations.hpp"
#include "jobs/backup/records.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

jobs::backup::Backup backup_from_message(const tavrin::Backup& message);
jobs::backup::Destination destination_from_message(const tavrin::BackupDestination& message);
void backup_to_message(const jobs::backup::Backup& backup, tavrin::Backup& message);
void backup_info_to_message(const jobs::backup::BackupInfo& info, tavrin::BackupStatus& message);

}  // namespace cloudapi::grpc_server
