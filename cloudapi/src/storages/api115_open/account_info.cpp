/*
 * Fetches the account's user record and turns it into the storage's own types. The request goes
 * through the shared request policy, and the two converters are pure, so one fetched record can
 * feed both.
 */
#include "storages/api115_open/account_info.hpp"

#include <utility>

#include "storages/api115_open/request_policy.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::storages::api115_open {

using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using vfs::provider::CloudMembership;
using vfs::provider::SpaceInfo;

namespace {

// The largest `expire` whose time still fits the signed time range.
constexpr std::uint64_t kMaxExpireSeconds = 910692730085ULL;

}  // namespace

Task<Result<UserInfo>> get_115open_user_info(const Cloud115OpenAPI& api) {
    OpenCall call;
    call.method = HttpMethod::Get;
    call.path = "/open/user/info";
    // The policy call gets read_user_info as the reader that makes a UserInfo of the reply.
    co_return co_await call_115open_api<UserInfo>(api, std::move(call), read_user_info);
}

SpaceInfo space_info_of(const UserInfo& info) {
    return SpaceInfo{space_figure_bytes(info.all_total.size), space_figure_bytes(info.all_use.size),
                     space_figure_bytes(info.all_remain.size)};
}

CloudMembership membership_of(const UserInfo& info) {
    CloudMembership membership{"Membership", info.level_name, std::nullopt};
    // Checked before the multiplication, so the tick count cannot leave the signed range; a larger
    // expire leaves the end time empty.
    if (info.expire <= kMaxExpireSeconds) {
        membership.expire_time = kUnixEpochFileTime + info.expire * kFileTimeTicksPerSecond;
    }
    return membership;
}

}  // namespace cloudapi::storages::api115_open
