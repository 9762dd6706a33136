/*
 * Turns the text of an activity-list reply or of a behaviour-detail page into typed records. The
 * two public reply readers pass the text and a record reader to `read_reply_text`; from there the
 * readers nest, a result reading its data and the data its array of elements, and a failure
 * travels outwards as the error of the whole reply. The exception is an element of the activity
 * list: it carries no tag, so a failed shape only leads to the next one. No state is kept between
 * calls.
 */
#include "storages/api115/events/life_records.hpp"

#include <array>
#include <utility>

#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115::events {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;
using kit::read_value;

namespace {

using api115_common::RecordReader;

Result<LifeItemFile> read_life_item_file(const OrderedJson& value) {
    // The keys stand in the order of the struct's fields, because a record may also come as a bare
    // array whose values are matched by position. Inserting or reordering a key changes how such
    // an array is read.
    auto record = RecordReader::open(value,
                                     {"id", "type", "file_id", "parent_id", "file_name", "file_type",
                                      "file_size", "sha1", "pick_code", "update_time", "create_time"},
                                     "LifeItemFile");
    if (!record) return fail(std::move(record.error()));
    LifeItemFile item;
    TV_READ_MEMBER(item.id, record->required<std::string>("id"));
    TV_READ_MEMBER(item.type, record->required<std::int32_t>("type"));
    TV_READ_MEMBER(item.file_id, record->required<std::string>("file_id"));
    TV_READ_MEMBER(item.parent_id, record->required<std::string>("parent_id"));
    TV_READ_MEMBER(item.file_name, record->required<std::string>("file_name"));
    TV_READ_MEMBER(item.file_type, record->required<std::int32_t>("file_type"));
    TV_READ_MEMBER(item.file_size, record->required<std::uint64_t>("file_size"));
    TV_READ_MEMBER(item.sha1, record->required<std::string>("sha1"));
    TV_READ_MEMBER(item.pick_code, record->required<std::string>("pick_code"));
    TV_READ_MEMBER(item.update_time, record->required<std::uint64_t>("update_time"));
    TV_READ_MEMBER(item.create_time, record->required<std::uint64_t>("create_time"));
    return item;
}

Result<std::vector<LifeItemFile>> read_life_item_files(const OrderedJson& value) {
    return api115_common::read_array_of(value, "items", read_life_item_file);
}

Result<LifeItemFileList> read_life_item_file_list(const OrderedJson& value) {
    auto record = RecordReader::open(
        value, {"total", "update_time", "source", "date", "behavior_type", "items", "relation_id"},
        "LifeItemFileList");
    if (!record) return fail(std::move(record.error()));
    LifeItemFileList list;
    TV_READ_MEMBER(list.total, record->required<std::uint64_t>("total"));
    TV_READ_MEMBER(list.update_time, record->required<std::uint64_t>("update_time"));
    TV_READ_MEMBER(list.source, record->required<std::string>("source"));
    TV_READ_MEMBER(list.date, record->required<std::string>("date"));
    TV_READ_MEMBER(list.behavior_type, record->required<std::string>("behavior_type"));
    TV_READ_MEMBER(list.items, record->required_with("items", read_life_item_files));
    TV_READ_MEMBER(list.relation_id, record->required<std::string>("relation_id"));
    return list;
}

// Reads a record that is known by one key alone. `Form` must be an aggregate whose single member
// can be built from `T`; the key also serves as the record's name for the reader. Other keys in
// the object do not prevent a match, which is why the order of the tries in `read_life_item`
// matters.
template <class Form, class T>
Result<Form> read_single(const OrderedJson& value, std::string_view key) {
    auto record = RecordReader::open(value, {key}, key);
    if (!record) return fail(std::move(record.error()));
    auto field = record->required<T>(key);
    if (!field) return fail(std::move(field.error()));
    return Form{std::move(*field)};
}

// The shape asking for the most keys is tried first. An object with both "tid" and "id" becomes a
// post if its "tid" reads as an unsigned integer; if it does not, "nid" and then "id" get their
// turn. The errors of the single tries are dropped, so a caller sees only the general message at
// the end.
Result<LifeItemList> read_life_item(const OrderedJson& value) {
    if (auto files = read_life_item_file_list(value)) return LifeItemList(std::move(*files));
    if (auto post = read_single<LifeItemPost, std::uint64_t>(value, "tid")) return LifeItemList(*post);
    if (auto publish = read_single<LifeItemPublish, std::string>(value, "nid")) {
        return LifeItemList(std::move(*publish));
    }
    if (auto others = read_single<LifeItemOthers, std::string>(value, "id")) {
        return LifeItemList(std::move(*others));
    }
    return fail(make_error(ErrorKind::JsonError,
                           "data did not match any variant of untagged enum LifeItemList"));
}

Result<LifeListData> read_life_list_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"list", "count", "last_data"}, "LifeListData");
    if (!record) return fail(std::move(record.error()));
    LifeListData data;
    TV_READ_MEMBER(data.list, record->required_with("list", deserialize_life_items));
    TV_READ_MEMBER(data.count, record->required<std::uint64_t>("count"));
    // The one optional member of this record: a list without it still reads, and the member stays
    // empty.
    TV_READ_MEMBER(data.last_data, record->optional<std::string>("last_data"));
    return data;
}

Result<BehaviorDetailData> read_behavior_detail_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"list", "count", "next_page"}, "BehaviorDetailData");
    if (!record) return fail(std::move(record.error()));
    BehaviorDetailData data;
    TV_READ_MEMBER(data.list, record->required_with("list", read_life_item_files));
    // The count may come as a number or as text, hence its own reader. `get_behavior_details` does
    // not page by it but by `next_page` and the number of records received.
    TV_READ_MEMBER(data.count, record->required_with("count", deserialize_behavior_detail_value));
    TV_READ_MEMBER(data.next_page, record->required<bool>("next_page"));
    return data;
}

Result<LifeListResult> read_life_list(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "data"}, "LifeListResult");
    if (!record) return fail(std::move(record.error()));
    LifeListResult result;
    TV_READ_MEMBER(result.state, record->required<bool>("state"));
    TV_READ_MEMBER(result.code, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(result.message, record->required<std::string>("message"));
    TV_READ_MEMBER(result.data, record->required_with("data", read_life_list_data));
    return result;
}

Result<BehaviorDetailResult> read_behavior_detail(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "data"}, "BehaviorDetailResult");
    if (!record) return fail(std::move(record.error()));
    BehaviorDetailResult result;
    TV_READ_MEMBER(result.state, record->required<bool>("state"));
    TV_READ_MEMBER(result.code, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(result.message, record->required<std::string>("message"));
    // Absent data leaves `result.data` at its defaults, an empty list with `next_page` false,
    // which ends the paging loop after this page. Data that is present but malformed still fails
    // the reply.
    std::optional<BehaviorDetailData> data;
    TV_READ_MEMBER(data, record->optional_with("data", read_behavior_detail_data));
    if (data) result.data = std::move(*data);
    return result;
}

}  // namespace

Result<std::vector<LifeItemList>> deserialize_life_items(const OrderedJson& list) {
    return api115_common::read_array_of(list, "list", read_life_item);
}

// Only a value that is neither number nor text, or a number that does not read as unsigned 64-bit,
// is an error. Odd text is not: "+12" gives 12, while "", "+", "-3" and "12a" all give 0.
Result<std::uint64_t> deserialize_behavior_detail_value(const OrderedJson& value) {
    if (value.is_number()) return read_value<std::uint64_t>(value, "count");
    if (!value.is_string()) return fail(make_error(ErrorKind::JsonError, "count: expected a number or a text"));
    std::string_view text = value.get_ref<const std::string&>();
    // One sign at most is removed, so "++5" meets the second "+" in the digit loop and reads 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::uint64_t{0};
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::uint64_t{0};
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With n =
        // 1844674407370955161 a next digit 5 passes and gives exactly UINT64_MAX, whereas for 6
        // the bound drops to 1844674407370955160 and the result is 0.
        if (n > (UINT64_MAX - digit) / 10) return std::uint64_t{0};
        n = n * 10 + digit;
    }
    return n;
}

Result<LifeListResult> read_life_list_result(std::string_view text) {
    return api115_common::read_reply_text(text, read_life_list);
}

Result<BehaviorDetailResult> read_behavior_detail_result(std::string_view text) {
    return api115_common::read_reply_text(text, read_behavior_detail);
}

// The loader drops an activity whose type is not listed here before it reaches
// `apply_cloud_events`, and its item times do not move the read point. The size of the array is
// written out and must grow with a new entry.
bool is_kept_behavior_type(std::string_view behavior_type) {
    static constexpr std::array<std::string_view, 11> kKept{
        "new_folder",    "receive_files",   "upload_image_file", "upload_file",
        "move_file",     "move_image_file", "delete_file",       "folder_rename",
        "rename_file",   "copy_folder",     "copy_file"};
    for (auto kept : kKept) {
        if (kept == behavior_type) return true;
    }
    return false;
}

}  // namespace cloudapi::storages::api115::events
