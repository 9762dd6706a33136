/*
 * Lets a client set how long folder listings stay cached, read the lifetime in effect for a path,
 * and expire the cache below a path. The lifetimes belong to the shared file properties and the
 * listings to the directory cache, so each call touches just one of the two.
 */
#include "grpc_server/handlers/dir_cache_handlers.hpp"

#include <optional>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "cache/dir_cache/dir_cache.hpp"
#include "cache/file_properties.hpp"
#include "grpc_server/handler_support.hpp"
#include "tavrin.pb.h"
#include "kit/vpath.hpp"

namespace cloudapi::grpc_server::handlers {

using cache::file_properties;
using cache::dir_cache::dir_cache;
using kit::Task;
using kit::VPath;

namespace {

Task<CallResult> set_dir_cache_time_secs(CallRequest request) {
    const auto& message = request_of<tavrin::SetDirCacheTimeRequest>(request);
    std::optional<std::uint64_t> lifetime;
    // Presence is tested, not value: a lifetime of 0 sent by the client is passed on as 0, while a
    // field left out is passed on as no value.
    if (message.has_dir_cach_time_to_live_secs()) {
        lifetime = message.dir_cach_time_to_live_secs();
    }
    co_await file_properties().set_dir_cache_time_secs(VPath(message.path()), lifetime);
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> get_effective_dir_cache_time_secs(CallRequest request) {
    const auto& message = request_of<tavrin::GetEffectiveDirCacheTimeRequest>(request);
    google::protobuf::UInt64Value result;
    // The answer is the effective lifetime, which need not have been set on this very path.
    result.set_value(file_properties().get_effective_dir_cache_time_secs(VPath(message.path())));
    co_return reply_with(std::move(result));
}

Task<CallResult> force_expire_dir_cache(CallRequest request) {
    const auto& message = request_of<tavrin::FileRequest>(request);
    auto expired = co_await dir_cache().expire_subtree(VPath(message.path()));
    // A failed expiry is returned as the call's error; the empty reply means it succeeded.
    if (!expired) {
        co_return failed(std::move(expired.error()));
    }
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_dir_cache_handlers(Service& service) {
    service.add_unary("SetDirCacheTimeSecs", set_dir_cache_time_secs);
    service.add_unary("GetEffectiveDirCacheTimeSecs", get_effective_dir_cache_time_secs);
    service.add_unary("ForceExpireDirCache", force_expire_dir_cache);
}

}  // namespace cloudapi::grpc_server::handlers
