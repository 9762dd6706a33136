// The folder path of a 115 listing reply: one record per folder from the
// root down to the listed folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_common {

using kit::OrderedJson;
using kit::Result;

struct FileListPathRecord {
    std::string name;
    // JSON integers or decimal texts.
    std::uint64_t cid = 0;
    std::uint64_t pid = 0;

    bool operator==(const FileListPathRecord&) const = default;
};

// The listing reply of the web storage's path lookup; its "state" is not
// judged.
struct FileListApsResult {
    std::uint64_t count = 0;
    bool state = false;
    std::string error;
    std::vector<FileListPathRecord> path;

    bool operator==(const FileListApsResult&) const = default;
};

Result<FileListPathRecord> read_file_list_path_record(const OrderedJson& value);
// An array of FileListPathRecord.
Result<std::vector<FileListPathRecord>> deserialize_file_list_paths(const OrderedJson& value);
Result<FileListApsResult> read_file_list_aps_result(const OrderedJson& value);

}  // namespace cloudapi::storages::api115_common
