/*
 * Passes mount point requests on to the operations in drives and turns their results into replies.
 * Apart from listing, the handlers keep to one pattern: unpack the message, await the operation,
 * and hand its outcome to answer. Only the listing touches the manager's table itself, under its
 * shared lock.
 */
#include "grpc_server/handlers/mount_point_handlers.hpp"

#include <shared_mutex>

#include "grpc_server/handler_support.hpp"
#include "grpc_server/mount_message.hpp"
#include "drives/mount_manager.hpp"
#include "drives/mount_point_ops.hpp"

namespace cloudapi::grpc_server::handlers {

using drives::MountManager;
using drives::add_mount_point;
using drives::mount_manager;
using drives::mount_mount_point;
using drives::remove_mount_point;
using drives::unmount_mount_point;
using drives::update_mount_point;
using kit::Task;
using kit::VoidResult;
using settings::MountOptions;

namespace {

// A failure goes out as the status of the call, so a client never receives an OperationResult with
// success set to false from here.
CallResult answer(const VoidResult& done) {
    if (!done) return failed(done.error());
    tavrin::OperationResult reply;
    reply.set_success(true);
    return reply_with(std::move(reply));
}

Task<CallResult> get_mount_points(CallRequest) {
    tavrin::MountPointsResult reply;
    MountManager& manager = mount_manager();
    // Shared, so several listings can run at once while writers of the table wait. Keep co_await
    // out of the locked stretch: a coroutine may resume on another thread, and a standard lock
    // must be released by the thread that took it.
    std::shared_lock guard(manager.lock);
    // A set host is reported as a true flag beside the options and the entry's last message text.
    for (const auto& [key, entry] : manager.mount_points) {
        *reply.add_mount_points() = mount_point_message(entry.options, static_cast<bool>(entry.host), entry.message);
    }
    // Released before the reply is packed, as that part no longer needs the table.
    guard.unlock();
    co_return reply_with(std::move(reply));
}

Task<CallResult> add(CallRequest call) {
    const auto& request = request_of<tavrin::MountOption>(call);
    co_return answer(co_await add_mount_point(mount_options_from_message(request)));
}

Task<CallResult> remove(CallRequest call) {
    const auto& request = request_of<tavrin::MountPointRequest>(call);
    co_return answer(co_await remove_mount_point(request.mount_point()));
}

// The mount point is named by its path alone; the options are not part of this request, unlike in
// add.
Task<CallResult> mount(CallRequest call) {
    const auto& request = request_of<tavrin::MountPointRequest>(call);
    co_return answer(co_await mount_mount_point(request.mount_point()));
}

Task<CallResult> unmount(CallRequest call) {
    const auto& request = request_of<tavrin::MountPointRequest>(call);
    co_return answer(co_await unmount_mount_point(request.mount_point()));
}

Task<CallResult> update(CallRequest call) {
    const auto& request = request_of<tavrin::UpdateMountPointRequest>(call);
    // Stays empty when the message has no new options, so that the operation can tell "none sent"
    // from options that all hold default values.
    std::optional<MountOptions> options;
    if (request.has_new_mount_option()) options = mount_options_from_message(request.new_mount_option());
    co_return answer(co_await update_mount_point(request.mount_point(), std::move(options)));
}

}  // namespace

void register_mount_point_handlers(Service& service) {
    service.add_unary("GetMountPoints", get_mount_points);
    service.add_unary("AddMountPoint", add);
    service.add_unary("RemoveMountPoint", remove);
    service.add_unary("Mount", mount);
    service.add_unary("Unmount", unmount);
    service.add_unary("UpdateMountPoint", update);
}

}  // namespace cloudapi::grpc_server::handlers
