// The account-information request of a 115 open-platform account and what
// the storage makes of it: its space figures and its membership.
#pragma once

#include <vector>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/open_records.hpp"
#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using kit::Result;
using kit::Task;
using vfs::provider::CloudMembership;
using vfs::provider::SpaceInfo;

// GET "/open/user/info" under the request policy.
Task<Result<UserInfo>> get_115open_user_info(const Cloud115OpenAPI& api);

// total, used, free in whole bytes (see space_figure_bytes).
SpaceInfo space_info_of(const UserInfo& info);

// "Membership", the level's name, and its end unless it lies beyond the
// time range.
CloudMembership membership_of(const UserInfo& info);

}  // namespace cloudapi::storages::api115_open
