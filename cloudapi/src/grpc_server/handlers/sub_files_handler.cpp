/*
 * Answers a folder listing request by validating the path, reading the directory and passing the
 * entries to a producer that fills the reply stream. Errors from the first two steps are returned
 * as a failed call, before a stream exists.
 */
#include "grpc_server/handlers/sub_files_handler.hpp"

#include <utility>

#include "vfs/fs/dir_handles.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/handlers/cloud_files_sender.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::get_file_system;
using vfs::fs::read_dir;

namespace {

// The client is at most one batch behind the listing.
constexpr std::size_t kSubFilesQueue = 1;

}  // namespace

Task<StreamCallResult> get_sub_files(CallRequest call) {
    const auto& request = request_of<tavrin::ListSubFileRequest>(call);
    if (auto checked = check_request_path(request.path()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    // An absent field means true; read directly, it would give the protobuf default false and
    // could not be told from an explicit false.
    const bool check_expires = request.has_check_expires() ? request.check_expires() : true;
    auto listing = co_await read_dir(*get_file_system(), grpc_client_process(), request.path(),
                                     request.force_refresh(), check_expires, true);
    if (!listing) co_return failed(std::move(listing.error()));
    auto [sender, reply] = make_reply_stream(kSubFilesQueue);
    co_await start_producer(send_cloud_files(std::move(*listing), std::move(sender), "get_sub_files"));
    co_return std::move(reply);
}

}  // namespace cloudapi::grpc_server::handlers
