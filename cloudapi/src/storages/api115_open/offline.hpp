// Offline (cloud download) tasks of a 115 open-platform account: the links a
// client gives, the task pages and the quota, and the short watch that
// announces finished downloads as new files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/offline_records.hpp"
#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using kit::Result;
using kit::Task;
using vfs::provider::OfflineFile;

// Links per add request.
inline constexpr std::size_t kOfflineBatch = 115;

// Every element split into lines, each trimmed of Unicode white space, blank
// ones dropped; a bare info hash (32 base32 or 40 hex characters) becomes a
// magnet link.
std::vector<std::string> offline_links(const std::vector<std::string>& texts);

// The record of one task: state = status + 1 within 0..3, else Unknown.
OfflineFile offline_file_of(const OfflineTask& task);

// A figure cut to 32 bits: out-of-range values clamp to the nearest bound.
std::int32_t clamp_to_int32(std::int64_t value);

Task<Result<OfflineQuotaInfo>> get_offline_quota_115open(const Cloud115OpenAPI& api);
Task<Result<OfflineTaskList>> get_offline_task_page_115open(const Cloud115OpenAPI& api, std::uint32_t page);

}  // namespace cloudapi::storages::api115_open
