/*
 * Converts events of the running process into push message items, choosing the conversion by the
 * alternative the event's variant holds. One function covers logout, mount and file changes, the
 * other transfer counts and update progress. The three count events share counts_item, which fills
 * in all the counts each time: the changed one comes from the event, the others are read at that
 * moment from the downloader table, the transfer queue or the system tasks.
 */
#include "grpc_server/push_items.hpp"

#include "transfers/download/downloader_table.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/cloud_file_message.hpp"
#include "grpc_server/transfer_messages.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server {

using jobs::count_unfinished_system_tasks;
using kit::get_version;
using kit::utf8_lossy;
using transfers::DownloaderCountStatus;
using transfers::StatusUpdate;
using transfers::SystemTaskCountStatus;
using transfers::UpdateStatus;
using transfers::UploadTasksStatus;
using transfers::download::downloaders;
using transfers::queue::UploadFileRow;
using transfers::queue::transfer_queue;
using vfs::fs::FileChangeReply;
using vfs::fs::MountReply;
using vfs::fs::PushReply;
using vfs::fs::TextReply;

namespace {

// Keeps the low 32 bits, so a larger count wraps around and is not capped: 4294967297 becomes 1.
std::uint32_t low_bits(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

tavrin::PushMessageItem counts_item(tavrin::PushMessageType type, std::uint64_t downloads,
                                    std::uint64_t uploads, std::uint64_t copy_tasks) {
    tavrin::PushMessageItem item;
    item.set_message_type(type);
    auto& counts = *item.mutable_task_count();
    counts.set_download_count(low_bits(downloads));
    counts.set_upload_count(low_bits(uploads));
    counts.set_copy_task_count(low_bits(copy_tasks));
    counts.set_version(get_version());
    // Only the update flag is taken from task_count_message(); the counts set above stay those the
    // caller passed.
    counts.set_has_update(task_count_message().has_update());
    return item;
}

}  // namespace

tavrin::PushMessageItem push_reply_item(const PushReply& reply) {
    tavrin::PushMessageItem item;
    if (const auto* text = std::get_if<TextReply>(&reply)) {
        item.set_message_type(tavrin::LoggedOut);
        item.mutable_logout_notice()->set_code(static_cast<std::int32_t>(text->code));
        item.mutable_logout_notice()->set_message(utf8_lossy(text->text));
    } else if (const auto* mount = std::get_if<MountReply>(&reply)) {
        item.set_message_type(tavrin::MountPointChanged);
        auto& change = *item.mutable_mount_point_change();
        change.set_action(mount->unmount ? tavrin::MountPointChange::Unmount
                                         : tavrin::MountPointChange::Mount);
        change.set_mount_point(utf8_lossy(mount->mount_point));
        change.set_status(mount->success);
        change.set_reason(utf8_lossy(mount->reason));
    } else if (const auto* file = std::get_if<FileChangeReply>(&reply)) {
        item.set_message_type(tavrin::FileChanged);
        auto& change = *item.mutable_file_change();
        // The kind is converted by number, so its values must match those of FileChangeAction. A
        // change to one enumeration has to be followed in the other.
        change.set_action(static_cast<tavrin::FileChange::FileChangeAction>(file->kind));
        change.set_is_dir(file->is_dir);
        change.set_source_file(utf8_lossy(file->path));
        // The new path and the entry are both optional; without them the message's fields stay
        // unset.
        if (file->new_path) change.set_destination_file(utf8_lossy(*file->new_path));
        if (file->entry) *change.mutable_cloud_file() = entry_to_cloud_file(*file->entry);
    }
    // A reply of none of the three kinds ends here as an item with nothing set, whereas
    // status_update_item returns nullopt in that case.
    return item;
}

std::optional<tavrin::PushMessageItem> status_update_item(const StatusUpdate& update) {
    if (const auto* downloads = std::get_if<DownloaderCountStatus>(&update)) {
        // The download count is the event's own and is not read again from the table.
        return counts_item(tavrin::DownloadCountChanged, downloads->count, transfer_queue().get_task_count(),
                           count_unfinished_system_tasks());
    }
    if (const auto* uploads = std::get_if<UploadTasksStatus>(&update)) {
        // The upload count is the event's total, not the number of its rows; the rows are added
        // one by one below.
        auto item = counts_item(tavrin::UploadListChanged, downloaders().size(), uploads->total,
                                count_unfinished_system_tasks());
        for (const UploadFileRow& row : uploads->rows) {
            *item.mutable_task_count()->add_upload_files() = upload_file_message(row);
        }
        return item;
    }
    if (const auto* copies = std::get_if<SystemTaskCountStatus>(&update)) {
        return counts_item(tavrin::CopyTaskCountChanged, downloaders().size(),
                           transfer_queue().get_task_count(), copies->count);
    }
    if (const auto* progress = std::get_if<UpdateStatus>(&update)) {
        tavrin::PushMessageItem item;
        item.set_message_type(tavrin::UpdateStatusChanged);
        auto& status = *item.mutable_update_status();
        status.set_state(progress->state);
        // The event's version goes into the detail field. The version field below carries
        // get_version(), the same value the count items send.
        if (progress->version) status.set_detail(utf8_lossy(*progress->version));
        if (progress->message) status.set_message(utf8_lossy(*progress->message));
        status.set_version(get_version());
        return item;
    }
    // An update of another kind yields no item, so the caller must test the result before using
    // it.
    return std::nullopt;
}

}  // namespace cloudapi::grpc_server
