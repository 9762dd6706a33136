/*
 * Passes each file system change to its consumers in a fixed order: backups are awaited first,
 * then webhooks and push subscribers are told. The listener keeps no state of its own.
 */
#include "service/change_dispatcher.hpp"

#include <memory>
#include <utility>

#include "jobs/backup/tree_changes.hpp"
#include "vfs/fs/push_stream.hpp"
#include "vfs/virtual_file_system.hpp"
#include "webhooks/webhook_notifiers.hpp"

namespace cloudapi::service {

using kit::Task;
using vfs::ChangeEvent;
using vfs::get_file_system;
using vfs::set_change_listener;
using vfs::fs::PushNotice;
using vfs::fs::broadcast_push_message;

Task<void> ChangeDispatcher::on_change(ChangeEvent event, bool) {
    co_await jobs::backup::dispatch_to_backups(event);
    webhooks::notify_file_change(event);
    // Comes last because it moves the event away; the calls above still need it whole.
    broadcast_push_message(PushNotice(std::move(event)));
    co_return;
}

void register_change_listener() {
    set_change_listener(*get_file_system(), std::make_shared<ChangeDispatcher>());
}

}  // namespace cloudapi::service
