/*
 * Serves the copy and delete calls by passing the request's paths to the file system operations
 * under the gRPC client's process identity. The four delete methods share two handlers, one for a
 * single path and one for a list, each with a flag that tells a permanent delete from an ordinary
 * one. Each outcome goes through answer_copy_delete, so copy and delete reply in the same form.
 */
#include "grpc_server/handlers/copy_delete_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vfs/fs/copy.hpp"
#include "vfs/fs/other_names.hpp"
#include "grpc_server/handler_support.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using kit::VoidResult;
using vfs::get_file_system;
using vfs::fs::copy_entries;
using vfs::fs::delete_entries;
using vfs::fs::delete_path;

namespace {

CallResult answer_copy_delete(const VoidResult& done) {
    if (!done) return failed(done.error());
    return reply_with(operation_succeeded());
}

// Copies the repeated field into strings of its own. The braces pick the iterator-range
// constructor because the field's iterators do not convert to std::string.
template <class Repeated>
std::vector<std::string> paths_of(const Repeated& field) {
    return {field.begin(), field.end()};
}

Task<CallResult> copy_file(CallRequest call) {
    // The reference points into call, which is a by-value parameter and so lives in the coroutine
    // frame across the await.
    const auto& request = request_of<tavrin::CopyFileRequest>(call);
    co_return answer_copy_delete(co_await copy_entries(*get_file_system(), grpc_client_process(),
                                           paths_of(request.the_file_paths()),
                                           request.dest_path(), false, true));
}

Task<CallResult> delete_one(CallRequest call, bool permanently) {
    const auto& request = request_of<tavrin::FileRequest>(call);
    co_return answer_copy_delete(co_await delete_path(*get_file_system(), grpc_client_process(),
                                          request.path(), true, true, permanently));
}

// Entries of several accounts are deleted account by account, each batch
// sent to its own storage only.
Task<CallResult> delete_many(CallRequest call, bool permanently) {
    const auto& request = request_of<tavrin::MultiFileRequest>(call);
    co_return answer_copy_delete(co_await delete_entries(*get_file_system(), grpc_client_process(),
                                             paths_of(request.path()), true, permanently));
}

}  // namespace

void register_copy_delete_handlers(Service& service) {
    service.add_unary("CopyFile", copy_file);
    // The lambdas only fix the flag and are not coroutines themselves: call is moved into the
    // handler's frame, and nothing is captured that could go out of scope before the task runs.
    service.add_unary("DeleteFile", [](CallRequest call) { return delete_one(std::move(call), false); });
    service.add_unary("DeleteFilePermanently",
                      [](CallRequest call) { return delete_one(std::move(call), true); });
    service.add_unary("DeleteFiles", [](CallRequest call) { return delete_many(std::move(call), false); });
    service.add_unary("DeleteFilesPermanently",
                      [](CallRequest call) { return delete_many(std::move(call), true); });
}

}  // namespace cloudapi::grpc_server::handlers
