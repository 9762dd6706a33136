/*
 * Reads the folder path of a listing reply out of parsed JSON. read_file_list_aps_result reads the
 * outer record and hands its path member to deserialize_file_list_paths, which runs
 * read_file_list_path_record on the elements; the first failure at any depth ends the whole read.
 */
#include "storages/api115_common/path_records.hpp"

#include <utility>

#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_common {

using kit::OrderedJson;
using kit::Result;
using kit::fail;

Result<FileListPathRecord> read_file_list_path_record(const OrderedJson& value) {
    // The order of the names matters: the array form is matched by position, so ["docs", "12", 0]
    // gives name docs, cid 12 and pid 0.
    auto record = RecordReader::open(value, {"name", "cid", "pid"}, "FileListPathRecord");
    if (!record) return fail(std::move(record.error()));
    FileListPathRecord path;
    TV_READ_MEMBER(path.name, record->required<std::string>("name"));
    TV_READ_MEMBER(path.cid, record->required_with("cid", deserialize_string_or_number));
    TV_READ_MEMBER(path.pid, record->required_with("pid", deserialize_string_or_number));
    return path;
}

Result<std::vector<FileListPathRecord>> deserialize_file_list_paths(const OrderedJson& value) {
    return read_array_of(value, "path", read_file_list_path_record);
}

Result<FileListApsResult> read_file_list_aps_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"count", "state", "error", "path"}, "FileListApsResult");
    if (!record) return fail(std::move(record.error()));
    FileListApsResult result;
    TV_READ_MEMBER(result.count, record->required<std::uint64_t>("count"));
    TV_READ_MEMBER(result.state, record->required<bool>("state"));
    TV_READ_MEMBER(result.error, record->required<std::string>("error"));
    TV_READ_MEMBER(result.path, record->required_with("path", deserialize_file_list_paths));
    return result;
}

}  // namespace cloudapi::storages::api115_common
