/*
 * Lets a client load an account's cloud changes on demand, start or stop its change listener, and
 * count what a folder tree holds. The first three calls share one path: storage_of_path turns the
 * request's path into the account's provider, and the provider does the work. The folder walk uses
 * no provider directly; it lists folders through the file system and adds up the results.
 */
#include "grpc_server/handlers/cloud_event_handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "vfs/fs_listing.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/storage_message.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Result;
using kit::Task;
using vfs::get_file_system;
using vfs::get_subfiles;

namespace {

// The request's path only picks the account: any item of it will do.
Task<Result<vfs::provider::SharedProvider>> storage_of_path(const std::string& path) {
    // The path must name an existing entry, since the provider is read from the entry found; a
    // failed lookup is passed on as the caller's error.
    auto entry = co_await find_entry(path);
    if (!entry) co_return std::unexpected(entry.error());
    co_return (*entry)->get_api();
}

Task<CallResult> sync_file_changes_from_cloud(CallRequest call) {
    auto storage = co_await storage_of_path(request_of<tavrin::FileRequest>(call).path());
    if (!storage) co_return failed(storage.error());
    // Answered with Unimplemented before any loading starts, so a client can tell an account
    // without cloud events from a failed load.
    if (!(*storage)->supports_cloud_events()) {
        co_return std::unexpected(
            Status{StatusCode::Unimplemented, "cloud not support cloud events", {}});
    }
    auto applied = co_await (*storage)->load_cloud_events(true);
    if (!applied) co_return failed(applied.error());
    co_return reply_with(cloud_events_message(*applied));
}

Task<CallResult> start_cloud_event_listener(CallRequest call) {
    auto storage = co_await storage_of_path(request_of<tavrin::FileRequest>(call).path());
    if (!storage) co_return failed(storage.error());
    // The provider is also passed its own shared pointer, which a member function does not get
    // from the call itself.
    auto started = co_await (*storage)->start_cloud_event_listene_in_background(*storage);
    if (!started) co_return failed(started.error());
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> stop_cloud_event_listener(CallRequest call) {
    auto storage = co_await storage_of_path(request_of<tavrin::FileRequest>(call).path());
    if (!storage) co_return failed(storage.error());
    auto stopped = co_await (*storage)->stop_cloud_event_listener();
    if (!stopped) co_return failed(stopped.error());
    co_return reply_with(google::protobuf::Empty());
}

// Depth first, one folder listed at a time: only the paths still to list
// are held, each folder's children go once counted.
Task<CallResult> walk_through_folder_test(CallRequest call) {
    auto& fs = *get_file_system();
    std::vector<std::string> pending{request_of<tavrin::FileRequest>(call).path()};
    // The starting folder is not counted. If it holds a 5-byte file and a subfolder with two
    // 10-byte files, the reply has 1 folder, 3 files and a total size of 25.
    tavrin::FolderWalkResult counts;
    while (!pending.empty()) {
        // The path is moved out before pop_back destroys the element.
        std::string folder = std::move(pending.back());
        pending.pop_back();
        auto children = co_await get_subfiles(fs, std::nullopt, std::move(folder), false, true, true);
        // One folder that cannot be listed fails the whole call, and the counts so far are not
        // returned.
        if (!children) co_return failed(children.error());
        for (const auto& child : *children) {
            if (child->is_dir()) {
                counts.set_folder_count(counts.folder_count() + 1);
                pending.push_back(child->get_path());
            } else {
                counts.set_file_count(counts.file_count() + 1);
                counts.set_total_size(counts.total_size() + child->get_size());
            }
        }
    }
    co_return reply_with(std::move(counts));
}

}  // namespace

void register_cloud_event_handlers(Service& service) {
    service.add_unary("SyncFileChangesFromCloud", sync_file_changes_from_cloud);
    service.add_unary("StartCloudEventListener", start_cloud_event_listener);
    service.add_unary("StopCloudEventListener", stop_cloud_event_listener);
    service.add_unary("WalkThroughFolderTest", walk_through_folder_test);
}

}  // namespace cloudapi::grpc_server::handlers
