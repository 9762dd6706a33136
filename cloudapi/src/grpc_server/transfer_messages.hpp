// Transfer facts as API messages: a queue row as UploadFileInfo and the
// counts of GetAllTasksCount.
#pragma once

#include "tavrin.pb.h"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::grpc_server {

using transfers::queue::UploadFileRow;

// Texts mended to valid UTF-8.
tavrin::UploadFileInfo upload_file_message(const UploadFileRow& row);

// Active downloads, queued tasks, unfinished folder-copy tasks and the
// version, read now. No update check runs in this service, so none has
// found an update.
tavrin::TaskCountResult task_count_message();

}  // namespace cloudapi::grpc_server
