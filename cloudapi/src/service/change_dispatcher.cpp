#include "service/change_dispatcher.hpp"

#include <memory>
#include <utility>

#include "jobs/backup/tree_changes.hpp"
#include "vfs/fs/push_stream.hpp"
#include "kit/cell.hpp"
#include "vfs/virtual_file_system.hpp"
#include "webhooks/webhook_notifiers.hpp"

namespace cloudapi {

namespace {

Cell<std::shared_ptr<const DriveChangeSink>>& drive_sink() {
    static Cell<std::shared_ptr<const DriveChangeSink>> sink;
    return sink;
}

}  // namespace

Task<void> ChangeDispatcher::on_change(ChangeEvent event, bool notify_drives) {
    co_await backup::dispatch_to_backups(event);
    if (notify_drives) {
        if (const auto sink = drive_sink().get()) (*sink)(event);
    }
    webhook::notify_file_change(event);
    broadcast_push_message(PushNotice(std::move(event)));
    co_return;
}

void set_drive_change_sink(DriveChangeSink sink) {
    drive_sink().set(sink ? std::make_shared<const DriveChangeSink>(std::move(sink)) : nullptr);
}

void register_change_listener() {
    set_change_listener(*get_file_system(), std::make_shared<ChangeDispatcher>());
}

}  // namespace cloudapi
