/*
 * Turns the JSON replies of the offline requests into typed records. The three exported readers
 * are handed to call_115open_api, which the offline code uses for its requests. Each object is
 * opened with the list of its member names and then read member by member, while arrays go through
 * read_array_of with a reader for one element. A value that cannot be opened as the expected
 * record comes back as an error, not as a half-filled record.
 */
#include "storages/api115_open/offline_records.hpp"

#include <utility>

#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_open {

using kit::OrderedJson;
using kit::Result;
using kit::fail;

using api115_common::read_array_of;
using api115_common::RecordReader;

namespace {

Result<OfflineTask> read_offline_task(const OrderedJson& value) {
    // The names listed here are the ones read below, so a new member has to be added in both
    // places.
    auto record = RecordReader::open(value,
                                     {"info_hash", "add_time", "size", "url", "file_id", "delete_file_id", "status",
                                      "name", "percentDone", "wp_path_id", "last_update"},
                                     "OfflineTask");
    if (!record) return fail(std::move(record.error()));
    OfflineTask task;
    TV_READ_MEMBER(task.info_hash, record->required<std::string>("info_hash"));
    TV_READ_MEMBER(task.add_time, record->required<std::uint64_t>("add_time"));
    TV_READ_MEMBER(task.size, record->required<std::uint64_t>("size"));
    TV_READ_MEMBER(task.url, record->required<std::string>("url"));
    TV_READ_MEMBER(task.file_id, record->required<std::string>("file_id"));
    TV_READ_MEMBER(task.delete_file_id, record->required<std::string>("delete_file_id"));
    TV_READ_MEMBER(task.status, record->required<std::int32_t>("status"));
    TV_READ_MEMBER(task.name, record->required<std::string>("name"));
    // The platform spells this key in camel case, unlike its neighbours, so it differs from the
    // field name.
    TV_READ_MEMBER(task.percent_done, record->required<double>("percentDone"));
    TV_READ_MEMBER(task.wp_path_id, record->required<std::string>("wp_path_id"));
    TV_READ_MEMBER(task.last_update, record->required<std::uint64_t>("last_update"));
    return task;
}

// Reads the outcome for one submitted link. A refused link is still a valid record, with state
// false and the reason in code and message, so a refusal does not make the reader fail.
Result<OfflineAddResult> read_offline_add_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "info_hash", "url"}, "OfflineAddResult");
    if (!record) return fail(std::move(record.error()));
    OfflineAddResult result;
    TV_READ_MEMBER(result.state, record->required<bool>("state"));
    TV_READ_MEMBER(result.code, record->required<std::int64_t>("code"));
    TV_READ_MEMBER(result.message, record->required<std::string>("message"));
    // The one optional member. When it is missing the field stays empty, and add_offline_files
    // then leaves the result out of its watch.
    TV_READ_MEMBER(result.info_hash, record->optional<std::string>("info_hash"));
    TV_READ_MEMBER(result.url, record->required<std::string>("url"));
    return result;
}

}  // namespace

Result<OfflineTaskList> read_offline_task_list(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"count", "page", "page_count", "tasks"}, "OfflineTaskList");
    if (!record) return fail(std::move(record.error()));
    OfflineTaskList list;
    TV_READ_MEMBER(list.count, record->required<std::int64_t>("count"));
    TV_READ_MEMBER(list.page, record->required<std::int64_t>("page"));
    // get_offline_files_by_path uses this figure as the upper bound of its page walk.
    TV_READ_MEMBER(list.page_count, record->required<std::int64_t>("page_count"));
    // The lambda adapts read_array_of, which also needs a label and an element reader, to the
    // one-argument form passed to required_with. An empty array gives a list without tasks, which
    // ends a page walk.
    TV_READ_MEMBER(list.tasks, record->required_with("tasks", [](const OrderedJson& tasks) {
        return read_array_of(tasks, "tasks", read_offline_task);
    }));
    return list;
}

// count and surplus end up, clamped to 32 bits, in the quota fields of both offline listings.
Result<OfflineQuotaInfo> read_offline_quota_info(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"count", "surplus", "used"}, "OfflineQuotaInfo");
    if (!record) return fail(std::move(record.error()));
    OfflineQuotaInfo quota;
    TV_READ_MEMBER(quota.count, record->required<std::int64_t>("count"));
    TV_READ_MEMBER(quota.surplus, record->required<std::int64_t>("surplus"));
    TV_READ_MEMBER(quota.used, record->required<std::int64_t>("used"));
    return quota;
}

// The payload is itself an array, so there is no object to open at this level; each element
// becomes one OfflineAddResult.
Result<std::vector<OfflineAddResult>> read_offline_add_results(const OrderedJson& value) {
    return read_array_of(value, "data", read_offline_add_result);
}

}  // namespace cloudapi::storages::api115_open
