/*
 * Hands offline downloads and shared links to the storage account that is to carry them out. The
 * account is found in one of two ways: through the folder a path names, whose entry knows its
 * provider, or by storage name and account id in the registry. Errors from a provider are answered
 * through failed, and no task list is kept here.
 */
#include "grpc_server/handlers/offline_link_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/storage_message.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::provider::get_cloud_api;

namespace {

// The account by storage name and account user; its absence is answered
// here, without any storage being asked.
std::expected<vfs::provider::SharedProvider, Status> registered_account(const std::string& cloud_name,
                                                              const std::string& account_id) {
    // A null result means that no such account is registered. The error is a ready Status and not
    // a CoreError, so callers return it as it is instead of passing it through failed.
    auto storage = get_cloud_api(cloud_name, account_id);
    if (!storage) {
        return std::unexpected(
            Status{StatusCode::NotFound, "cloud account " + account_id + " not found", {}});
    }
    return storage;
}

// The target folder decides the account: its provider receives both the folder and the links.
Task<CallResult> add_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::AddOfflineFileRequest>(call);
    auto folder = co_await find_entry(request.to_folder());
    if (!folder) co_return failed(folder.error());
    std::vector<std::string> urls;
    // The field is one string and is passed on whole as a single element, so text holding two
    // links still makes a list of one; it is not split here.
    urls.push_back(request.urls());
    auto added = co_await (*folder)->get_api()->add_offline_files(**folder, std::move(urls));
    if (!added) co_return failed(added.error());
    co_return reply_with(operation_succeeded());
}

// Works on an account and not on a folder, since the tasks are named by their hashes. Whether the
// downloaded files go too is the client's choice, passed on in delete_files.
Task<CallResult> remove_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::RemoveOfflineFilesRequest>(call);
    auto storage = registered_account(request.cloud_name(), request.cloud_account_id());
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    // Copied out of the message because the provider call takes the list by move.
    std::vector<std::string> hashes(request.info_hashes().begin(), request.info_hashes().end());
    auto removed = co_await (*storage)->remove_offline_files(std::move(hashes), request.delete_files());
    if (!removed) co_return failed(removed.error());
    co_return reply_with(operation_succeeded());
}

// Asks the provider of the folder for the tasks that belong to that folder, whereas
// ListAllOfflineFiles covers a whole account.
Task<CallResult> list_offline_files_by_path(CallRequest call) {
    const auto& request = request_of<tavrin::FileRequest>(call);
    auto folder = co_await find_entry(request.path());
    if (!folder) co_return failed(folder.error());
    auto tasks = co_await (*folder)->get_api()->get_offline_files_by_path(**folder, true);
    if (!tasks) co_return failed(tasks.error());
    co_return reply_with(offline_file_list_message(*tasks));
}

Task<CallResult> list_all_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::OfflineFileListAllRequest>(call);
    auto storage = registered_account(request.cloud_name(), request.cloud_account_id());
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    // The page number goes to the provider unchanged, so its range and its first value are the
    // provider's to define. One call fetches one page.
    auto listed = co_await (*storage)->get_offline_files(request.page());
    if (!listed) co_return failed(listed.error());
    co_return reply_with(offline_file_list_all_message(*listed));
}

// The link and its password are passed on as sent, and a link without a password arrives as an
// empty string, the protobuf default.
Task<CallResult> add_shared_link(CallRequest call) {
    const auto& request = request_of<tavrin::AddSharedLinkRequest>(call);
    auto folder = co_await find_entry(request.to_folder());
    if (!folder) co_return failed(folder.error());
    auto added = co_await (*folder)->get_api()->add_shared_link(**folder, request.shared_link_url(),
                                                                request.shared_password());
    if (!added) co_return failed(added.error());
    // The reply to this method is an empty message, unlike the OperationResult of the other adding
    // and removing calls, so success shows only in the status.
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_offline_link_handlers(Service& service) {
    service.add_unary("AddOfflineFiles", add_offline_files);
    service.add_unary("RemoveOfflineFiles", remove_offline_files);
    service.add_unary("ListOfflineFilesByPath", list_offline_files_by_path);
    service.add_unary("ListAllOfflineFiles", list_all_offline_files);
    service.add_unary("AddSharedLink", add_shared_link);
}

}  // namespace cloudapi::grpc_server::handlers
