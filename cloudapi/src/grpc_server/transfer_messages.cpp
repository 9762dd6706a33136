/*
 * Builds two transfer replies: one from a queue row handed in, the other from live counters of the
 * downloader table, the transfer queue and the system tasks.
 */
#include "grpc_server/transfer_messages.hpp"

#include "transfers/download/downloader_table.hpp"
#include "kit/globalvars.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "updates/update_client.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server {

using jobs::count_unfinished_system_tasks;
using kit::get_version;
using kit::utf8_lossy;
using transfers::download::downloaders;
using transfers::queue::UploadFileRow;
using transfers::queue::transfer_queue;

// The status is passed on as the row holds it; only the key, path and error text are mended.
tavrin::UploadFileInfo upload_file_message(const UploadFileRow& row) {
    tavrin::UploadFileInfo message;
    message.set_key(utf8_lossy(row.key));
    message.set_file_path(utf8_lossy(row.path));
    message.set_file_size(row.size);
    message.set_transferred_size(row.transferred_size);
    message.set_status(row.status);
    message.set_error_message(utf8_lossy(row.error_message));
    return message;
}

// Each figure is read from its own source in turn, so the counts are not one snapshot: a task that
// changes between two reads may show in one and not in the other.
tavrin::TaskCountResult task_count_message() {
    tavrin::TaskCountResult message;
    message.set_download_count(static_cast<std::uint32_t>(downloaders().size()));
    message.set_upload_count(static_cast<std::uint32_t>(transfer_queue().get_task_count()));
    message.set_copy_task_count(static_cast<std::uint32_t>(count_unfinished_system_tasks()));
    // The version is a nested message, and mutable_version() creates it and marks it present.
    message.mutable_version()->set_value(get_version());
    message.set_has_update(updates::update_available());
    return message;
}

}  // namespace cloudapi::grpc_server
