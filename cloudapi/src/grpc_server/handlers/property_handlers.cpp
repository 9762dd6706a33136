/*
 * Answers four unary calls, each about the one path in its FileRequest, by asking the virtual file
 * system and turning the result into a protobuf reply. An error from a lookup or a storage call
 * goes back through failed() in place of a reply. Detail properties and the original path come
 * from the same lookup and differ in what they send of it. Memberships go through a cache held by
 * the file system object, so calls for the same path share its entries.
 */
#include "grpc_server/handlers/property_handlers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "vfs/fs/write_and_details.hpp"
#include "vfs/provider/api.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/storage_message.hpp"
#include "platform/os_text.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Result;
using kit::Task;
using vfs::get_file_system;
using vfs::fs::find_entry_for_request;
using vfs::fs::get_diskspace;

namespace {

Task<CallResult> get_file_detail_properties(CallRequest call) {
    auto properties = co_await find_entry_for_request(
        *get_file_system(), request_of<tavrin::FileRequest>(call).path());
    if (!properties) co_return failed(properties.error());
    co_return reply_with(file_detail_properties_message(**properties));
}

Task<CallResult> get_original_path(CallRequest call) {
    auto properties = co_await find_entry_for_request(
        *get_file_system(), request_of<tavrin::FileRequest>(call).path());
    if (!properties) co_return failed(properties.error());
    google::protobuf::StringValue reply;
    // A protobuf string must be valid UTF-8, so the path is converted first; bytes that do not fit
    // are not kept as they were.
    reply.set_value(platform::utf8_lossy((*properties)->path));
    co_return reply_with(std::move(reply));
}

Task<CallResult> get_space_info(CallRequest call) {
    auto space = co_await get_diskspace(*get_file_system(), grpc_client_process(),
                                        request_of<tavrin::FileRequest>(call).path());
    if (!space) co_return failed(space.error());
    co_return reply_with(space_info_message(*space));
}

using Memberships = std::vector<vfs::provider::CloudMembership>;

// Kept per path for two minutes, as the account's provider is slow to ask
// and clients poll it.
Task<Result<std::shared_ptr<const Memberships>>> memberships_of(const std::string& path) {
    auto& fs = *get_file_system();
    // A fresh hit answers before the entry is looked up, so neither the tree nor the provider is
    // asked. An expired value counts as a miss.
    if (auto cached = fs.memberships_cache.get(path); cached && !cached->expired) {
        co_return cached->value;
    }
    auto entry = co_await find_entry(path);
    if (!entry) co_return std::unexpected(entry.error());
    auto fetched = co_await (*entry)->get_api()->get_cloud_memberships();
    if (!fetched) co_return std::unexpected(fetched.error());
    // The cache and the caller hold the same list; it is const because later hits hand it out
    // again.
    auto shared = std::make_shared<const Memberships>(std::move(*fetched));
    // Reached on success alone: a failed lookup or fetch stores nothing, and the next call asks
    // again.
    fs.memberships_cache.insert(path, shared);
    co_return shared;
}

Task<CallResult> get_cloud_memberships(CallRequest call) {
    auto memberships = co_await memberships_of(request_of<tavrin::FileRequest>(call).path());
    if (!memberships) co_return failed(memberships.error());
    co_return reply_with(cloud_memberships_message(**memberships));
}

}  // namespace

void register_property_handlers(Service& service) {
    service.add_unary("GetFileDetailProperties", get_file_detail_properties);
    service.add_unary("GetOriginalPath", get_original_path);
    service.add_unary("GetSpaceInfo", get_space_info);
    service.add_unary("GetCloudMemberships", get_cloud_memberships);
}

}  // namespace cloudapi::grpc_server::handlers
