/*
 * Adds WebDAV servers and local folders as accounts. Both handlers build a provider, choose the
 * folder it will appear under in the tree, and pass the two to add_cloud_api; an error on the way
 * becomes the reply. They differ in how the folder is chosen: WebDAV asks find_cloud_root_entry, a
 * local folder takes its own name made unique in the root.
 */
#include "grpc_server/handlers/cloud_sign_in_handlers.hpp"

#include <memory>
#include <string>
#include <utility>

#include "accounts/account_registration.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/webdav/restore.hpp"
#include "kit/env_tunables.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/local_folder_path.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::add_cloud_api;
using kit::Task;
using kit::local_root_path;
using vfs::find_by_path_default;
using vfs::find_cloud_root_entry;
using vfs::get_file_system;

namespace {

tavrin::OperationResult signed_in() {
    tavrin::OperationResult result;
    result.set_success(true);
    return result;
}

Task<CallResult> login_webdav(CallRequest call) {
    const auto& request = request_of<tavrin::LoginWebDavRequest>(call);
    auto storage = co_await storages::webdav::login_webdav(request.server_url(), request.user_name(), request.password());
    if (!storage) co_return failed(storage.error());
    vfs::provider::SharedProvider provider = std::move(*storage);
    // Must come before add_cloud_api, because the provider is moved into that call.
    std::string folder = co_await find_cloud_root_entry(provider);
    auto added = co_await add_cloud_api(std::move(provider), std::move(folder), true);
    if (!added) co_return failed(added.error());
    co_return reply_with(signed_in());
}

// The name itself when no entry of the root bears it, else the first free
// of name (1), name (1) (2), ... each built on the one before.
Task<std::string> free_root_name(std::string name) {
    for (int n = 1;; ++n) {
        // The loop ends at the first name the lookup does not find. With "Docs" and "Docs (1)"
        // both in the root, the result is "Docs (1) (2)".
        auto taken = co_await find_by_path_default(*get_file_system(), "/" + name);
        if (!taken) co_return name;
        name += " (" + std::to_string(n) + ")";
    }
}

Task<CallResult> add_local_folder(CallRequest call) {
    const auto& request = request_of<tavrin::AddLocalFolderRequest>(call);
    auto path = local_folder_path(request.local_folder_path(), local_root_path());
    // A path that is refused ends the call before a provider is made or a name is looked up.
    if (!path) co_return failed(path.error());
    auto storage = std::make_shared<storages::LocalFsAPI>(*path);
    std::string name = co_await free_root_name(local_folder_name(*path));
    // free_root_name returns a bare name, so the slash is added here to make it a path in the
    // root.
    auto added = co_await add_cloud_api(std::move(storage), "/" + name, true);
    if (!added) co_return failed(added.error());
    co_return reply_with(signed_in());
}

}  // namespace

void register_cloud_sign_in_handlers(Service& service) {
    service.add_unary("APILoginWebDav", login_webdav);
    service.add_unary("APIAddLocalFolder", add_local_folder);
}

}  // namespace cloudapi::grpc_server::handlers
