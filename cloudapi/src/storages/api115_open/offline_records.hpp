// The reply records of the 115 open platform's offline (cloud download)
// requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_open {

using kit::OrderedJson;
using kit::Result;

struct OfflineTask {
    std::string info_hash;
    std::uint64_t add_time = 0;
    std::uint64_t size = 0;
    std::string url;
    std::string file_id;
    std::string delete_file_id;
    // The platform's raw number: the watch looks for 2, and offline_file_of adds 1 to get the
    // client's state.
    std::int32_t status = 0;
    std::string name;
    double percent_done = 0.0;
    // Id of the target folder as text, compared directly with an entry's id to find the tasks of
    // one folder.
    std::string wp_path_id;
    std::uint64_t last_update = 0;
};

// One page of tasks. count and page_count come from the platform, so the size of tasks can be
// smaller than count.
struct OfflineTaskList {
    std::int64_t count = 0;
    std::int64_t page = 0;
    std::int64_t page_count = 0;
    std::vector<OfflineTask> tasks;
};

struct OfflineQuotaInfo {
    std::int64_t count = 0;
    std::int64_t surplus = 0;
    std::int64_t used = 0;
};

struct OfflineAddResult {
    bool state = false;
    std::int64_t code = 0;
    std::string message;
    // Empty when the reply names no hash; the watch matches tasks by this value.
    std::optional<std::string> info_hash;
    std::string url;
};

Result<OfflineTaskList> read_offline_task_list(const OrderedJson& value);
Result<OfflineQuotaInfo> read_offline_quota_info(const OrderedJson& value);
Result<std::vector<OfflineAddResult>> read_offline_add_results(const OrderedJson& value);

}  // namespace cloudapi::storages::api115_open
