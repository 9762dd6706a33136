/*
 * Serves the unary calls that remove, list and configure registered accounts. The handlers find an
 * account in the shared cloud API registry by cloud name and user name, then work on its storage
 * object. Removal takes the account out of the registry first and then out of the file tree, and
 * touches the saved account data only when the request asks for a permanent removal. Setting a
 * configuration changes the live storage and then saves the account data locally.
 */
#include "grpc_server/handlers/cloud_admin_handlers.hpp"

#include <string>
#include <utility>

#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs_ops.hpp"
#include "grpc_server/cloud_config_message.hpp"
#include "grpc_server/handler_support.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::quilmar_client;
using accounts::save_cloudapi_data;
using accounts::save_cloudapi_data_to_local;
using kit::CoreError;
using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using vfs::remove_api_entry;
using vfs::provider::cloud_api_registry;
using vfs::provider::get_cloud_api;
using vfs::provider::save_cloudapi_data;

namespace {

// For replies where the handler picks the gRPC code itself instead of passing a CoreError to
// failed().
Status status_of(StatusCode code, std::string message) { return Status{code, std::move(message), {}}; }

Task<CallResult> remove_cloud_api(CallRequest call) {
    const auto& request = request_of<tavrin::RemoveCloudApiRequest>(call);
    auto removed = cloud_api_registry().remove(request.cloud_name(), request.user_name());
    if (!removed) {
        co_return failed(CoreError(ErrorKind::NotFound, "remove api error: " + request.cloud_name() +
                                                            "/" + request.user_name() + " not found"));
    }
    const auto storage = removed->storage;
    // The hook runs before the folder is taken out of the tree; its error ends the call here, with
    // the tree entry and the saved data untouched.
    if (auto hook = co_await storage->on_api_removed(); !hook) co_return failed(hook.error());
    // An account that skips account sync is saved with upload set to false.
    const bool upload = !storage->skip_account_sync();

    const std::string folder = removed->dir_name->get();
    const VPath path(folder);
    // The root has no parent to remove an entry from. Any other folder is split in two:
    // "/Work/Drive" gives the parent "/Work" and the name "Drive".
    if (path.is_root()) {
        co_return failed(CoreError(ErrorKind::NotFound, "delete " + folder + " error: parent path not found"));
    }
    if (path.file_name().empty()) co_return failed(CoreError(ErrorKind::NotFound, "file_name not found"));
    co_await remove_api_entry(path.parent().str(), std::string(path.file_name()));

    // Without permanent_remove the handler neither saves the account data nor logs out. With it,
    // the save comes first and a save error skips the logout; the logout's own result is ignored,
    // so it cannot fail the call.
    if (request.permanent_remove()) {
        if (auto saved = co_await save_cloudapi_data(quilmar_client(), upload); !saved) {
            co_return failed(saved.error());
        }
        (void)co_await storage->logout();
    }
    co_return reply_with(operation_succeeded());
}

Task<CallResult> get_all_cloud_apis(CallRequest) {
    tavrin::CloudApisResult result;
    for (const auto& record : cloud_api_registry().all()) {
        const auto& storage = record.storage;
        // Providers that are not cloud accounts are left out of the reply.
        if (!storage->is_cloud_account()) continue;
        auto& item = *result.add_cloud_apis();
        item.set_name(storage->api_name());
        item.set_user_name(storage->api_user());
        item.set_nick_name(storage->user_name());
        item.set_cloud189_flag(storage->account_report_flag());
        item.set_is_deprecated(storage->is_deprecated());
        item.set_is_event_listener_running(storage->is_cloud_event_listener_running());
    }
    co_return reply_with(std::move(result));
}

Task<CallResult> get_cloud_api_config(CallRequest call) {
    const auto& request = request_of<tavrin::GetCloudApiConfigRequest>(call);
    const auto storage = get_cloud_api(request.cloud_name(), request.user_name());
    if (!storage) co_return std::unexpected(status_of(StatusCode::NotFound, "api not found"));
    co_return reply_with(cloud_api_config_message(storage->downloader_config()));
}

Task<CallResult> set_cloud_api_config(CallRequest call) {
    const auto& request = request_of<tavrin::SetCloudApiConfigRequest>(call);
    // Checked before the account is looked up, so a request without a config gets InvalidArgument
    // even when the account is unknown.
    if (!request.has_config()) {
        co_return std::unexpected(status_of(StatusCode::InvalidArgument, "no valid config data"));
    }
    const auto storage = get_cloud_api(request.cloud_name(), request.user_name());
    if (!storage) co_return std::unexpected(status_of(StatusCode::NotFound, "api not found"));
    // The live storage takes the new config before the save, so a save error is reported with the
    // config already in effect on the storage.
    storage->set_downloader_config(downloader_config_from_message(request.config()));
    if (auto saved = co_await save_cloudapi_data_to_local(quilmar_client()); !saved) {
        co_return failed(saved.error());
    }
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_cloud_admin_handlers(Service& service) {
    service.add_unary("RemoveCloudAPI", remove_cloud_api);
    service.add_unary("GetAllCloudApis", get_all_cloud_apis);
    service.add_unary("GetCloudAPIConfig", get_cloud_api_config);
    service.add_unary("SetCloudAPIConfig", set_cloud_api_config);
}

}  // namespace cloudapi::grpc_server::handlers
