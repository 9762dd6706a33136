// The account-wide facts of a 123pan account: the user information (uid,
// display name, space) and the request-rate table that limits how fast
// files may be created.
#pragma once

#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/records.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api123 {

using kit::Result;
using kit::Task;
using vfs::provider::SpaceInfo;

// "/api/v1/user/info"; a success without data fails.
Task<Result<Cloud123UserInfo>> get_user_info_123(const Cloud123API& api);

// The "/upload/v1/file/create" entry of "/upload/v1/file/qps".
Task<Result<Cloud123Qps>> get_qps_123(const Cloud123API& api);

// Sets the create-file limiter to cnt per duration seconds, or to 3 per
// second when the table could not be read.
void apply_create_file_rate(const Cloud123API& api, const Result<Cloud123Qps>& qps);

// total = permanent + temporary quota, used, free = total − used; figures
// below 0 (or beyond the range) are held at the nearest bound.
SpaceInfo space_of(const Cloud123UserInfo& info);

}  // namespace cloudapi::storages::api123
