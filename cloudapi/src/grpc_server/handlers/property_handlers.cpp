#include "grpc_server/handlers/property_handlers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "fs/write_and_details.hpp"
#include "api/api.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/timestamp.hpp"
#include "virtual_file_system.hpp"

namespace cloudapi::grpc_server {

namespace {

Task<CallResult> get_file_detail_properties(CallRequest call) {
    auto properties = co_await find_entry_for_request(
        *get_file_system(), request_of<tavrin::FileRequest>(call).path());
    if (!properties) co_return failed(properties.error());
    const api::FileDetailProperties& found = **properties;
    tavrin::FileDetailProperties reply;
    reply.set_file_count(found.file_count);
    reply.set_folder_count(found.folder_count);
    reply.set_total_size(found.total_size);
    reply.set_is_marked(found.is_marked);
    reply.set_cloud_path(found.path);
    co_return reply_with(std::move(reply));
}

Task<CallResult> get_original_path(CallRequest call) {
    auto properties = co_await find_entry_for_request(
        *get_file_system(), request_of<tavrin::FileRequest>(call).path());
    if (!properties) co_return failed(properties.error());
    google::protobuf::StringValue reply;
    reply.set_value((*properties)->path);
    co_return reply_with(std::move(reply));
}

Task<CallResult> get_space_info(CallRequest call) {
    auto space = co_await get_diskspace(*get_file_system(), grpc_client_process(),
                                        request_of<tavrin::FileRequest>(call).path());
    if (!space) co_return failed(space.error());
    tavrin::SpaceInfoResult reply;
    reply.set_total_space(space->total);
    reply.set_used_space(space->used);
    reply.set_free_space(space->free);
    co_return reply_with(std::move(reply));
}

using Memberships = std::vector<api::CloudMembership>;

// Kept per path for two minutes, as the account's provider is slow to ask
// and clients poll it.
Task<Result<std::shared_ptr<const Memberships>>> memberships_of(const std::string& path) {
    auto& fs = *get_file_system();
    if (auto cached = fs.memberships_cache.get(path); cached && !cached->expired) {
        co_return cached->value;
    }
    auto entry = co_await find_entry(path);
    if (!entry) co_return std::unexpected(entry.error());
    auto fetched = co_await (*entry)->get_api()->get_cloud_memberships();
    if (!fetched) co_return std::unexpected(fetched.error());
    auto shared = std::make_shared<const Memberships>(std::move(*fetched));
    fs.memberships_cache.insert(path, shared);
    co_return shared;
}

Task<CallResult> get_cloud_memberships(CallRequest call) {
    auto memberships = co_await memberships_of(request_of<tavrin::FileRequest>(call).path());
    if (!memberships) co_return failed(memberships.error());
    tavrin::CloudMembershipsResult reply;
    for (const auto& membership : **memberships) {
        auto& item = *reply.add_memberships();
        item.set_name(membership.name);
        if (membership.expire_time) {
            *item.mutable_expire_time() = timestamp_from_filetime(*membership.expire_time);
        }
        item.set_description(membership.level);
    }
    co_return reply_with(std::move(reply));
}

}  // namespace

void register_property_handlers(Service& service) {
    service.add_unary("GetFileDetailProperties", get_file_detail_properties);
    service.add_unary("GetOriginalPath", get_original_path);
    service.add_unary("GetSpaceInfo", get_space_info);
    service.add_unary("GetCloudMemberships", get_cloud_memberships);
}

}  // namespace cloudapi::grpc_server
