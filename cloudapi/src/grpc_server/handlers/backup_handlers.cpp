/*
 * Exposes the folder-backup operations as unary API calls. Handlers read the request, convert
 * messages to the backup module's own types where needed, and await the matching operation in
 * jobs::backup. Most outcomes pass through done, which makes an empty reply or an error. The two
 * listing calls build status messages instead. No backup state is kept here.
 */
#include "grpc_server/handlers/backup_handlers.hpp"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "jobs/backup/operations.hpp"
#include "grpc_server/backup_message.hpp"
#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using kit::VoidResult;

namespace {

// Shared ending for the calls that return no data: success becomes an empty message, and an error
// goes through failed().
CallResult done(const VoidResult& result) {
    if (!result) return failed(result.error());
    return reply_with(google::protobuf::Empty());
}

// Reads nothing from the request. With no backups configured the loop adds nothing, and the reply
// is an empty list, not an error.
Task<CallResult> get_all(CallRequest call) {
    tavrin::BackupStatusListResult reply;
    for (const auto& info : jobs::backup::list_backups()) backup_info_to_message(info, *reply.add_backup_statuses());
    co_return reply_with(std::move(reply));
}

// The request is a bare string naming the backup. A lookup that fails is answered with its error,
// so a status message is only built from information that exists.
Task<CallResult> get_status(CallRequest call) {
    auto info = jobs::backup::get_backup_info(request_of<google::protobuf::StringValue>(call).value());
    if (!info) co_return failed(std::move(info.error()));
    tavrin::BackupStatus reply;
    backup_info_to_message(*info, reply);
    co_return reply_with(std::move(reply));
}

// The message is converted to a backup value before the operation starts, and the operation's
// result alone decides the reply.
Task<CallResult> add_backup_call(CallRequest call) {
    co_return done(co_await jobs::backup::add_backup(backup_from_message(request_of<tavrin::Backup>(call))));
}

Task<CallResult> remove_backup_call(CallRequest call) {
    co_return done(co_await jobs::backup::remove_backup(request_of<google::protobuf::StringValue>(call).value()));
}

// Takes a whole Backup message, as adding does, not a list of changed fields.
Task<CallResult> update_backup_call(CallRequest call) {
    co_return done(co_await jobs::backup::update_backup(backup_from_message(request_of<tavrin::Backup>(call))));
}

Task<CallResult> add_destination(CallRequest call) {
    const auto& request = request_of<tavrin::BackupModifyRequest>(call);
    // Collected into a vector that is moved into the operation, so it does not depend on the
    // request message. A request without destinations passes an empty vector on, and the operation
    // decides what that means.
    std::vector<jobs::backup::Destination> destinations;
    for (const auto& destination : request.destinations()) destinations.push_back(destination_from_message(destination));
    co_return done(co_await jobs::backup::add_backup_destination(request.source_path(), std::move(destinations)));
}

Task<CallResult> remove_destination(CallRequest call) {
    const auto& request = request_of<tavrin::BackupModifyRequest>(call);
    std::vector<std::string> paths;
    // Only the path of each destination is used to pick what to remove; other settings sent along
    // with it are ignored.
    for (const auto& destination : request.destinations()) paths.push_back(destination.destination_path());
    co_return done(co_await jobs::backup::remove_backup_destination(request.source_path(), std::move(paths)));
}

// The source path identifies the backup, as it does in the destination calls.
Task<CallResult> set_enabled(CallRequest call) {
    const auto& request = request_of<tavrin::BackupSetEnabledRequest>(call);
    co_return done(co_await jobs::backup::set_enable_backup(request.source_path(), request.is_enabled()));
}

Task<CallResult> set_watch_enabled(CallRequest call) {
    const auto& request = request_of<tavrin::BackupModifyRequest>(call);
    // The message type is shared with the destination calls, where this field may be absent. An
    // absent boolean reads as false, so without this check a request that left it out would switch
    // watching off.
    if (!request.has_file_system_watch_enabled()) {
        co_return std::unexpected(Status{StatusCode::InvalidArgument, "no valid file_system_watch_enabled", {}});
    }
    co_return done(
        co_await jobs::backup::set_enable_file_system_watch(request.source_path(), request.file_system_watch_enabled()));
}

Task<CallResult> update_strategies(CallRequest call) { co_return reply_with(google::protobuf::Empty()); }

// Like the status and remove calls, takes the backup's identifier as a plain string.
Task<CallResult> restart_walk(CallRequest call) {
    co_return done(co_await jobs::backup::restart_walk_through(request_of<google::protobuf::StringValue>(call).value()));
}

}  // namespace

// The names are what clients call, so they have to match the service definition and not the
// function names here.
void register_backup_handlers(Service& service) {
    service.add_unary("BackupGetAll", get_all);
    service.add_unary("BackupGetStatus", get_status);
    service.add_unary("BackupAdd", add_backup_call);
    service.add_unary("BackupRemove", remove_backup_call);
    service.add_unary("BackupUpdate", update_backup_call);
    service.add_unary("BackupAddDestination", add_destination);
    service.add_unary("BackupRemoveDestination", remove_destination);
    service.add_unary("BackupSetEnabled", set_enabled);
    service.add_unary("BackupSetFileSystemWatchEnabled", set_watch_enabled);
    service.add_unary("BackupUpdateStrategies", update_strategies);
    service.add_unary("BackupRestartWalkingThrough", restart_walk);
}

}  // namespace cloudapi::grpc_server::handlers
