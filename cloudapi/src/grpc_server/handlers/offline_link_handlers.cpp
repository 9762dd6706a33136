#include "grpc_server/handlers/offline_link_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "api/api.hpp"
#include "cloud_api_registry.hpp"
#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server {

namespace {

// The storage's task states in the order clients number them.
tavrin::OfflineTaskState task_state(api::OfflineFileStatus status) {
    switch (status) {
        case api::OfflineFileStatus::Failed: return tavrin::Failed;
        case api::OfflineFileStatus::Waiting: return tavrin::Waiting;
        case api::OfflineFileStatus::Downloading: return tavrin::Downloading;
        case api::OfflineFileStatus::Finished: return tavrin::Finished;
        case api::OfflineFileStatus::Unknown: return tavrin::Unknown;
    }
    return tavrin::Unknown;
}

void fill_task(const api::OfflineFile& task, tavrin::OfflineFileInfo& item) {
    item.set_name(task.name);
    item.set_size(task.size);
    item.set_url(task.url);
    item.set_status(task_state(task.status));
    item.set_info_hash(task.info_hash);
    item.set_file_id(task.file_id.value_or(""));
    item.set_add_time(task.add_time);
    item.set_folder_id(task.folder_id);
    item.set_percent_done(task.percent_done);
    item.set_reserved(static_cast<std::uint64_t>(task.reserved));
}

// The account by storage name and account user; its absence is answered
// here, without any storage being asked.
std::expected<api::SharedProvider, Status> registered_account(const std::string& cloud_name,
                                                              const std::string& account_id) {
    auto storage = get_cloud_api(cloud_name, account_id);
    if (!storage) {
        return std::unexpected(
            Status{StatusCode::NotFound, "cloud account " + account_id + " not found", {}});
    }
    return storage;
}

Task<CallResult> add_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::AddOfflineFileRequest>(call);
    auto folder = co_await find_entry(request.to_folder());
    if (!folder) co_return failed(folder.error());
    std::vector<std::string> urls;
    urls.push_back(request.urls());
    auto added = co_await (*folder)->get_api()->add_offline_files(**folder, std::move(urls));
    if (!added) co_return failed(added.error());
    co_return reply_with(operation_succeeded());
}

Task<CallResult> remove_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::RemoveOfflineFilesRequest>(call);
    auto storage = registered_account(request.cloud_name(), request.cloud_account_id());
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    std::vector<std::string> hashes(request.info_hashes().begin(), request.info_hashes().end());
    auto removed = co_await (*storage)->remove_offline_files(std::move(hashes), request.delete_files());
    if (!removed) co_return failed(removed.error());
    co_return reply_with(operation_succeeded());
}

Task<CallResult> list_offline_files_by_path(CallRequest call) {
    const auto& request = request_of<tavrin::FileRequest>(call);
    auto folder = co_await find_entry(request.path());
    if (!folder) co_return failed(folder.error());
    auto tasks = co_await (*folder)->get_api()->get_offline_files_by_path(**folder, true);
    if (!tasks) co_return failed(tasks.error());
    tavrin::OfflineFileListResult reply;
    for (const auto& task : tasks->files) fill_task(task, *reply.add_offline_files());
    reply.mutable_quota()->set_surplus(static_cast<std::uint32_t>(tasks->quota_surplus));
    reply.mutable_quota()->set_count(static_cast<std::uint32_t>(tasks->quota_count));
    co_return reply_with(std::move(reply));
}

Task<CallResult> list_all_offline_files(CallRequest call) {
    const auto& request = request_of<tavrin::OfflineFileListAllRequest>(call);
    auto storage = registered_account(request.cloud_name(), request.cloud_account_id());
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    auto listed = co_await (*storage)->get_offline_files(request.page());
    if (!listed) co_return failed(listed.error());
    tavrin::OfflineFileListAllResult reply;
    reply.set_page(static_cast<std::uint32_t>(listed->page));
    reply.set_page_file_count(static_cast<std::uint32_t>(listed->page_file_count));
    reply.set_page_count(static_cast<std::uint32_t>(listed->page_count));
    reply.set_total_count(static_cast<std::uint32_t>(listed->total_count));
    reply.mutable_quota()->set_surplus(static_cast<std::uint32_t>(listed->quota_surplus));
    reply.mutable_quota()->set_count(static_cast<std::uint32_t>(listed->quota_count));
    for (const auto& task : listed->files) fill_task(task, *reply.add_offline_files());
    co_return reply_with(std::move(reply));
}

Task<CallResult> add_shared_link(CallRequest call) {
    const auto& request = request_of<tavrin::AddSharedLinkRequest>(call);
    auto folder = co_await find_entry(request.to_folder());
    if (!folder) co_return failed(folder.error());
    auto added = co_await (*folder)->get_api()->add_shared_link(**folder, request.shared_link_url(),
                                                                request.shared_password());
    if (!added) co_return failed(added.error());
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

}  // namespace cloudapi::grpc_server
