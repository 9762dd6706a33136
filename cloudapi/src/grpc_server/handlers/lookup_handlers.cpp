/*
 * Joins a parent path and a relative one into a single path, checks it, and then finds or makes
 * the entry and describes it as a cloud file message.
 */
#include "grpc_server/handlers/lookup_handlers.hpp"

#include <utility>

#include "vfs/fs/create.hpp"
#include "grpc_server/cloud_file_message.hpp"
#include "grpc_server/handler_support.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::get_file_system;
using vfs::fs::create_dir;

// The check runs on the joined path, so both fields of the request are covered by it.
Task<CallResult> find_file_by_path(CallRequest call) {
    const auto& request = request_of<tavrin::FindFileByPathRequest>(call);
    const std::string path = join_paths(request.parent_path(), request.path());
    if (auto checked = check_request_path(path); !checked) co_return failed(std::move(checked.error()));
    auto found = co_await find_entry(path);
    if (!found) co_return failed(std::move(found.error()));
    co_return reply_with(entry_to_cloud_file(**found));
}

Task<CallResult> create_folder(CallRequest call) {
    const auto& request = request_of<tavrin::CreateFolderRequest>(call);
    const std::string path = join_paths(request.parent_path(), request.folder_name());
    if (auto checked = check_request_path(path); !checked) co_return failed(std::move(checked.error()));
    // The name may hold several levels: parent "/x" with "a/b" asks for /x/a/b in one call. The
    // entry returned, the last level, is the one described.
    auto folder = co_await create_dir(*get_file_system(), grpc_client_process(), path, true);
    if (!folder) co_return failed(std::move(folder.error()));
    tavrin::CreateFolderReply reply;
    *reply.mutable_folder_created() = entry_to_cloud_file(**folder);
    co_return reply_with(std::move(reply));
}

}  // namespace cloudapi::grpc_server::handlers
