// The records of a 115 web account's activity list and of its behaviour
// details, read strictly: a record is an object (unknown keys skipped) or
// an array of its values in field order; a missing required key or a value
// of another type fails it. A reply that cannot be read becomes
// InvalidJsonString carrying the reply text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115::events {

using kit::OrderedJson;
using kit::Result;

// One file or folder of an activity.
struct LifeItemFile {
    std::string id;
    std::int32_t type = 0;
    std::string file_id;
    std::string parent_id;
    std::string file_name;
    // 0 for a folder.
    std::int32_t file_type = 0;
    std::uint64_t file_size = 0;
    std::string sha1;
    std::string pick_code;
    std::uint64_t update_time = 0;
    std::uint64_t create_time = 0;

    bool operator==(const LifeItemFile&) const = default;
};

// One file activity.
struct LifeItemFileList {
    std::uint64_t total = 0;
    std::uint64_t update_time = 0;
    std::string source;
    std::string date;
    std::string behavior_type;
    std::vector<LifeItemFile> items;
    std::string relation_id;

    bool operator==(const LifeItemFileList&) const = default;
};

struct LifeItemPost {
    std::uint64_t tid = 0;
    bool operator==(const LifeItemPost&) const = default;
};
struct LifeItemPublish {
    std::string nid;
    bool operator==(const LifeItemPublish&) const = default;
};
struct LifeItemOthers {
    std::string id;
    bool operator==(const LifeItemOthers&) const = default;
};

// An element of the list, recognised by shape in this order.
using LifeItemList = std::variant<LifeItemFileList, LifeItemPost, LifeItemPublish, LifeItemOthers>;

struct LifeListData {
    std::vector<LifeItemList> list;
    std::uint64_t count = 0;
    std::optional<std::string> last_data;
};

// The activity-list reply: all four keys required.
struct LifeListResult {
    bool state = false;
    std::int32_t code = 0;
    std::string message;
    LifeListData data;
};

struct BehaviorDetailData {
    std::vector<LifeItemFile> list;
    std::uint64_t count = 0;
    bool next_page = false;
};

// One behaviour-detail page; without "data" an empty last page.
struct BehaviorDetailResult {
    bool state = false;
    std::int32_t code = 0;
    std::string message;
    BehaviorDetailData data;
};

// The elements of an activity list, each tried whole as a file activity,
// then by "tid", "nid" and "id"; one that fits none fails the list.
Result<std::vector<LifeItemList>> deserialize_life_items(const OrderedJson& list);

// The "count" of a detail page: a JSON integer, or a text of decimal digits
// after an optional "+" (any other text, or an overflow, reads 0).
Result<std::uint64_t> deserialize_behavior_detail_value(const OrderedJson& value);

Result<LifeListResult> read_life_list_result(std::string_view text);
Result<BehaviorDetailResult> read_behavior_detail_result(std::string_view text);

// The behaviour types a load keeps, compared byte for byte.
bool is_kept_behavior_type(std::string_view behavior_type);

}  // namespace cloudapi::storages::api115::events
